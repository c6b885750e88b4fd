#pragma once

#include "common/Net.hpp"
#include "common/ProxySettings.hpp"
#include "socks5/ConnectRequestRecord.hpp"
#include "net/TlsStream.hpp"

#include <array>
#include <cstdint>
#include <memory>

/// One client, from its TLS handshake through the SOCKS5 dialogue to the end
/// of its relay.
///
/// Every step starts exactly one asynchronous operation whose completion
/// handler holds a shared reference to the session; the session lives exactly
/// as long as one of its operations is pending, and nothing else owns it.
class ProxySession : public std::enable_shared_from_this<ProxySession>
{
public:
    /// Takes over the accepted TLS stream; writes "ProxySession Create".
    ProxySession(std::shared_ptr<TlsStream> stream, asio::io_context& ioService,
                 const ProxySettings& settings);
    /// Writes "ProxySession Destroy"; closes both connections if still open.
    ~ProxySession();

    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    /// Begins the client's chain with the TLS handshake.
    void start();

    /// Size of each relay buffer.
    static constexpr std::size_t relayBufferSize = 8192;

private:
    using RequestHead = std::array<std::uint8_t, 5>;
    using RequestTail = std::vector<std::uint8_t>;
    using LoginRequest = std::vector<std::uint8_t>;

    void asyncHandshake();
    void readClientVersion();
    void readClientMethods(std::size_t count);
    void sendServerVersion();
    void sendServerVersionNoAuth();
    void readLoginPassword();
    void readLoginUserName(std::shared_ptr<LoginRequest> login);
    void readLoginPasswordBytes(std::shared_ptr<LoginRequest> login);
    void sendAuthStatus();
    void readConnectRequest();
    void readConnectRequestPart2(std::shared_ptr<RequestHead> requestHead);
    void readConnectRequestPart2IpAddress(std::shared_ptr<RequestHead> requestHead);
    void resolveDestination(ConnectRequestRecord record);
    void doConnectOutput(tcp::resolver::results_type endpoints, ConnectRequestRecord record);
    void doConnectOutputIpAddress(tcp::resolver::results_type endpoints, ConnectRequestRecord record,
                                  Ipv4Bytes ipv4Bytes);
    void sendConnectResponse(ConnectRequestRecord record);
    void sendConnectResponseIpAddress(ConnectRequestRecord record, Ipv4Bytes ipv4Bytes);
    void sendMethodReply(std::uint8_t method, const char* innerLine, void (ProxySession::*next)());
    void sendReply(std::shared_ptr<std::vector<std::uint8_t>> reply);
    void transferDataForward();
    void transferDataBackward();

    /// Closes the TCP socket beneath the TLS stream, with no TLS closure alert.
    void closeClient();
    /// Outbound connection or reply failed: error line, close client then destination.
    void connectFailed(const error_code& ec);
    /// A relay loop ended: error line, close destination then client.
    void relayFailed(const error_code& ec);

    /// Bytes 0-2: the greeting; bytes 3-4: the login success status 01 00.
    std::array<std::uint8_t, 5> headerBuffer;
    std::array<std::uint8_t, relayBufferSize> forwardBuffer;
    std::array<std::uint8_t, relayBufferSize> backwardBuffer;
    asio::io_context& ioService;
    std::shared_ptr<TlsStream> clientStream;
    tcp::socket outputSocket;
    const ProxySettings& settings;
};
