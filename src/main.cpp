#include "app/CommandLine.hpp"
#include "app/Signals.hpp"
#include "auth/PasswordHash.hpp"
#include "common/StartupError.hpp"
#include "observe/AccessLog.hpp"
#include "common/Trace.hpp"
#include "common/DescriptorLimit.hpp"
#include "net/PublicKeyPin.hpp"
#include "net/ServerLink.hpp"
#include "server/ProxyServer.hpp"
#include "server/TlsContext.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/thread/thread.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <openssl/crypto.h>
#include <unistd.h>

namespace
{
/// --hash-password: asks for the password (twice on a terminal, where it is
/// not echoed) and prints the users file line.
int printUsersFileLine(const std::string& name)
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if (terminal)
        std::cerr << "Password for " << name << ": " << std::flush;
    std::string password = readPasswordNoEcho(std::cin, STDIN_FILENO);
    if (terminal)
    {
        std::cerr << "\nAgain: " << std::flush;
        std::string again = readPasswordNoEcho(std::cin, STDIN_FILENO);
        std::cerr << "\n";
        const bool same = again == password;
        OPENSSL_cleanse(again.data(), again.size());
        if (!same)
        {
            OPENSSL_cleanse(password.data(), password.size());
            throw StartupError("the two passwords differ");
        }
    }
    const std::string line = userFileLine(name, password);
    OPENSSL_cleanse(password.data(), password.size());
    std::cout << line << "\n";
    return 0;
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
        const StartupOptions options = parseCommandLine(argc, argv, processEnvironment);
        if (const auto& users = options.settings.users; users && !users->mixedCostWarning().empty())
            std::cerr << "tlsocks: " << users->mixedCostWarning() << std::endl;
        switch (options.action)
        {
        case StartupOptions::Action::help:
            std::cout << usageText();
            return 0;
        case StartupOptions::Action::version:
            std::cout << "tlsocks " TLSOCKS_VERSION "\n";
            return 0;
        case StartupOptions::Action::hashPassword:
            return printUsersFileLine(options.hashUser);
        case StartupOptions::Action::printPin:
            std::cout << pin::ofCertificateFile(options.tlsFiles.certificateChain) << "\n";
            return 0;
        case StartupOptions::Action::printLink:
        {
            // A second certificate (the other key type) is pinned too: a
            // client may be shown either.
            ServerLink link = options.link;
            for (const auto& chain : {options.tlsFiles.certificateChain, options.tlsFiles.secondChain})
                if (!chain.empty())
                    link.pins.push_back(*pin::parse(pin::ofCertificateFile(chain)));
            std::cout << link.text() << "\n";
            return 0;
        }
        case StartupOptions::Action::check:
            makeServerContext(options.tlsFiles, options.tlsPolicy);
            if (!options.settings.accessLog.empty())
                AccessLog(options.settings.accessLog); // opens it, or says why not
            std::cout << "tlsocks: configuration is good\n";
            return 0;
        case StartupOptions::Action::run:
            break;
        }

        setTraceEnabled(options.settings.trace);
        raiseDescriptorLimit();
        // The listener is open before the signal handlers are: a SIGHUP
        // that comes in between must not end the process. The configuration
        // was just read, so there is nothing to read again.
        if (options.reloadOnHangUp)
            std::signal(SIGHUP, SIG_IGN);
        // One event loop per thread; the first also runs the listener, the
        // metrics and the signals. Each session lives on one loop.
        const unsigned threads = options.threads != 0 ? options.threads
                                                      : std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (unsigned i = 0; i < threads; ++i)
            loops.push_back(std::make_unique<asio::io_context>());
        asio::io_context& ioService = *loops.front();
        ssl::context tlsContext = makeServerContext(options.tlsFiles, options.tlsPolicy);
        ProxyServer server(ioService, options.listenEndpoint, tlsContext, options.settings);
        if (threads > 1)
        {
            std::vector<asio::io_context*> all;
            for (auto& loop : loops)
                all.push_back(loop.get());
            server.spreadOver(std::move(all));
        }
        // The other loops wait for sessions until the first one ends.
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
        for (std::size_t i = 1; i < loops.size(); ++i)
            keepRunning.push_back(asio::make_work_guard(*loops[i]));
        OperatorSignals signals(ioService, server, options,
                                [argc, argv] { return parseCommandLine(argc, argv, processEnvironment); });
        notifyServiceManager("READY=1");

        boost::thread_group workers;
        workers.create_thread([&] {
            ioService.run();
            // The first loop ended (a drain): so do the others.
            for (auto& loop : loops)
                loop->stop();
        });
        for (std::size_t i = 1; i < loops.size(); ++i)
            workers.create_thread([&loop = *loops[i]] { loop.run(); });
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
