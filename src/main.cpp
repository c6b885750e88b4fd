#include "app/CommandLine.hpp"
#include "common/Trace.hpp"
#include "common/DescriptorLimit.hpp"
#include "server/ProxyServer.hpp"
#include "server/TlsContext.hpp"

#include <boost/thread/thread.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace
{
std::optional<std::string> environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}
} // namespace

int main(int argc, char** argv)
{
    // A reader of standard output that goes away (`tlsocks | head`, a log
    // shipper that dies) must cost trace lines, never the process: writes to
    // it then fail with EPIPE instead of raising SIGPIPE. Sockets already
    // send with MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    try
    {
        const StartupOptions options = parseCommandLine(argc, argv, environmentVariable);
        switch (options.action)
        {
        case StartupOptions::Action::help:
            std::cout << usageText();
            return 0;
        case StartupOptions::Action::version:
            std::cout << "tlsocks " TLSOCKS_VERSION "\n";
            return 0;
        case StartupOptions::Action::check:
            makeServerContext(options.tlsFiles);
            std::cout << "tlsocks: configuration is good\n";
            return 0;
        case StartupOptions::Action::run:
            break;
        }

        raiseDescriptorLimit();
        asio::io_context ioService;
        ssl::context tlsContext = makeServerContext(options.tlsFiles);
        ProxyServer server(ioService, options.listenEndpoint, tlsContext, options.settings);

        boost::thread_group workers;
        workers.create_thread([&ioService] { ioService.run(); });
        workers.join_all();
        flushTrace(std::chrono::seconds(1));
        return 0;
    }
    catch (const std::exception& e)
    {
        // One line, and a failure status so that supervisors see the failure.
        std::cerr << "Exception: " << e.what() << std::endl;
        return 1;
    }
}
