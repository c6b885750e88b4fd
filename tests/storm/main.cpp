// tlsocks-storm: drives a running tlsocks process with good and abusive
// clients, and reads its descriptors, memory and CPU time from /proc.
//
//   tlsocks-storm storm        good clients relaying checked bytes, interleaved
//                              with garbage, quitters, slow and refused clients
//   tlsocks-storm hold         many concurrent idle relays: memory per session
//   tlsocks-storm bulk         many concurrent relays moving checked bytes
//   tlsocks-storm backpressure a client that stops reading a fast source
//   tlsocks-storm fdflood      idle connections exhausting the descriptors
//   tlsocks-storm stall        good clients while the proxy's output is not read
//   tlsocks-storm silent       silent connections cut by the handshake limit
//   tlsocks-storm loginflood   wrong logins from one client, first logins from others
//   tlsocks-storm metrics      idle connections to the metrics endpoint beside scrapes
//   tlsocks-storm echo         an echo destination in a process of its own

#include "Modes.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

using namespace storm;

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: tlsocks-storm storm|hold|bulk|backpressure|fdflood|stall|silent|loginflood|metrics|echo [--name value]...\n");
        return 2;
    }
    Options options;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0)
            return std::fprintf(stderr, "unexpected argument %s\n", argv[i]), 2;
        options.values[name.substr(2)] = argv[i + 1];
    }
    // Every mode's connections start with a PROXY header when the proxy
    // reads them.
    sendProxyHeaders(options.number("proxy-protocol", 0) != 0);
    // Every mode's clients present this certificate when the proxy asks for
    // client certificates.
    if (const std::string chain = options.text("client-cert", ""); !chain.empty())
    {
        try
        {
            presentCertificate(readIdentity(chain, options.text("client-key", "")));
        }
        catch (const std::runtime_error& e)
        {
            return std::fprintf(stderr, "%s\n", e.what()), 2;
        }
    }
    const std::string mode = argv[1];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (mode == "storm")
        return stormMode(options);
    if (mode == "hold")
        return holdMode(options);
    if (mode == "bulk")
        return bulkMode(options);
    if (mode == "backpressure")
        return backpressureMode(options);
    if (mode == "fdflood")
        return fdfloodMode(options);
    if (mode == "stall")
        return stallMode(options);
    if (mode == "silent")
        return silentMode(options);
    if (mode == "loginflood")
        return loginfloodMode(options);
    if (mode == "metrics")
        return metricsMode(options);
    if (mode == "echo")
        return echoMode();
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
