#include "common/DescriptorLimit.hpp"
#include "common/StartupError.hpp"
#include "common/Trace.hpp"
#include "connect/ConnectCommandLine.hpp"
#include "connect/LocalListener.hpp"
#include "net/ClientCertificate.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Sockets send with MSG_NOSIGNAL; a reader of standard error that goes
    // away costs lines, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    try
    {
        const ConnectOptions options = parseConnectCommandLine(argc, argv, processEnvironment);
        switch (options.action)
        {
        case ConnectOptions::Action::help:
            std::cout << connectUsageText();
            return 0;
        case ConnectOptions::Action::version:
            std::cout << "tlsocks-connect " TLSOCKS_VERSION "\n";
            return 0;
        case ConnectOptions::Action::printCertificate:
        {
            // The texts the server's access log names a client certificate by.
            const auto description = clientcert::describeFile(options.settings.certFile);
            std::cout << "identity: " << description.identity << "\nsubject: " << description.subject
                      << "\nsha256: " << description.sha256 << "\n";
            return 0;
        }
        case ConnectOptions::Action::run:
            break;
        }
        ConnectSettings settings = options.settings;
        if (options.askPassword)
        {
            std::cerr << "Password for " << settings.userName << ": " << std::flush;
            settings.password = readPasswordNoEcho(std::cin, STDIN_FILENO);
            std::cerr << "\n";
            checkCredential(settings.password, "the password", "--password-file FILE or TLSOCKS_PASSWORD");
        }

        // Failure lines are written by a thread of their own, so a standard
        // error that nobody reads holds up no session.
        TraceWriter lines(STDERR_FILENO, 256 * 1024, "failure lines");
        // Two descriptors per session, and a browser opens many.
        raiseDescriptorLimit();
        asio::io_context ioService;
        auto context = std::make_shared<ConnectContext>(
            settings, [&lines](std::string_view line) {
                lines.append("tlsocks-connect: " + std::string(line));
            });
        LocalListener listener(ioService, context);
        std::cerr << "tlsocks-connect: listening on " << endpointText(listener.localEndpoint())
                  << " for the tlsocks server " << context->serverText << std::endl;
        ioService.run();
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "Exception: " << e.what() << std::endl;
        return 1;
    }
}
