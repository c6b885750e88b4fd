#pragma once

#include "common/Net.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

/// The operator's settings, built once at start-up and only read afterwards.
struct ProxySettings
{
    /// User name a client must present (1 to 255 bytes, used exactly as given).
    std::string userName;
    /// Password a client must present (1 to 255 bytes, used exactly as given).
    std::string password;
    /// Admit the "no authentication" method when a client offers it.
    bool allowNoAuth = false;
    /// Read greetings that offer several methods instead of refusing them.
    bool acceptMethodLists = false;
    /// Pass an end of stream on as a shutdown of sending toward the other
    /// side, and end the relay only once both directions have ended.
    bool halfClose = false;
    /// Name servers to ask, in order, instead of those of /etc/resolv.conf.
    std::vector<asio::ip::udp::endpoint> nameServers;
};
