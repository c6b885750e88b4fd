// The daemon's start-up as an operator sees it: one line on standard error
// and a failure status for every way it can fail, and a quiet start otherwise.
#include "support/ProxyRunner.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
/// A working directory holding the three PEM files, less the ones left out.
struct WorkDir
{
    TempDir dir;

    // encryptedKey changes only which file is copied. The copy is still called server.key, so the
    // proxy opens the usual path and meets a key under a pass phrase. It has no effect when key is
    // false.
    explicit WorkDir(bool cert = true, bool key = true, bool dh = true, bool encryptedKey = false)
    {
        const std::string certs = testCertDir();
        if (cert)
            dir.copy(certs + "/server.crt", "server.crt");
        if (key)
            dir.copy(certs + (encryptedKey ? "/encrypted.key" : "/server.key"), "server.key");
        if (dh)
            dir.copy(certs + "/dh2048.pem", "dh2048.pem");
    }
};

// Environment entries in NAME=value form. An empty password still yields "TLSOCKS_PASSWORD=", so
// the variable is set but empty, which is what the "empty password" case relies on.
std::vector<std::string> credentials(const std::string& user, const std::string& password)
{
    return {"TLSOCKS_USER=" + user, "TLSOCKS_PASSWORD=" + password};
}

/// A listening socket that holds a port for the length of a test.
struct PortHolder
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    PortHolder()
    {
        // The zeroed address leaves the port at 0, which asks the kernel to pick a free one.
        // getsockname then reads back which port that was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // The port is held until here, so the holder has to outlive every process that is meant to
    // fail on it.
    ~PortHolder() { ::close(fd); }
};

std::string listenOn(std::uint16_t port)
{
    return "--listen=127.0.0.1:" + std::to_string(port);
}
} // namespace

TEST(Startup, EachFailureIsOneLineOnStandardErrorAndStatusOne)
{
    // Listens through the whole table, though only a case with onHeldPort sends the proxy to its
    // port.
    PortHolder held;
    struct Case
    {
        const char* name;
        WorkDir files;
        std::vector<std::string> environment;
        bool onHeldPort;
        // Only the start of the line is compared: the pass phrase case goes on with text that the
        // table leaves open.
        std::string errorStart;
    };
    // Bad options are not here: command_line_test's table refuses each with
    // its text in-process, and cli.bad_option.* run the binary with them.
    Case cases[] = {
        {"no certificate", WorkDir(false), credentials("u", "p"), false,
         "Exception: use_certificate_chain_file: No such file or directory"},
        {"key under a pass phrase", WorkDir(true, true, true, true), credentials("u", "p"), false,
         "Exception: use_private_key_file: "},
        {"no DH parameters", WorkDir(true, true, false), credentials("u", "p"), false,
         "Exception: use_tmp_dh_file: No such file or directory"},
        {"port held by another listener", WorkDir(), credentials("u", "p"), true,
         "Exception: bind: Address already in use"},
        // Settings are refused before any file is read: here there are none.
        {"empty password", WorkDir(false, false, false), credentials("u", ""), false,
         "Exception: the password is empty"},
        {"256-byte user name", WorkDir(false, false, false), credentials(std::string(256, 'u'), "p"),
         false, "Exception: the user name is longer than 255 bytes"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = c.onHeldPort ? held.port : freePort();
        Subprocess process(tlsocksBinary(), {listenOn(port)}, c.files.dir.path(), c.environment);
        // The exit comes first, because the status and the complete output are settled only once
        // the process has ended.
        EXPECT_EQ(process.wait(), 1);
        const std::string error = process.standardError();
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        // One newline in all, and as the last character: together the two checks mean a single
        // complete line with nothing after it.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(error.back(), '\n');
        EXPECT_EQ(process.standardOutput(), "");
        // On the held port the holder itself is listening, so the check would say nothing about
        // the proxy.
        if (!c.onHeldPort)
        {
            EXPECT_FALSE(listening(port));
        }
    }
}

TEST(Startup, LongestCredentialsAreAcceptedAndTheProxyRunsQuietly)
{
    WorkDir files;
    const std::uint16_t port = freePort();
    // 255 is the most that the one-byte length fields of a SOCKS5 login can state. The table above
    // has the other side of the limit, 256 bytes, refused.
    const std::string user(255, 'u');
    const std::string password(255, 'p');
    Subprocess process(tlsocksBinary(), {listenOn(port)}, files.dir.path(), credentials(user, password));
    ASSERT_TRUE(waitUntilListening(port, process)) << process.standardError();

    // The 255-byte credentials log in.
    auto client = handshakenClient(port);
    ASSERT_TRUE(client);
    // Greeting and login go in one send, without waiting for the method reply in between.
    ASSERT_TRUE(client->send(concat({userPasswordGreeting(), loginRequest(user, password)})));
    // Two replies of two bytes each: 05 02 selects the user and password method, 01 00 reports
    // that the login succeeded.
    EXPECT_EQ(client->readExact(4), bytes({0x05, 0x02, 0x01, 0x00}));
    // Drops the client before the last checks, so the proxy has to stay up and quiet after a
    // connection has come and gone.
    client.reset();

    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.standardError(), "");
}

TEST(Startup, IdleProxyWritesNothing)
{
    WorkDir files;
    const std::uint16_t port = freePort();
    Subprocess process(tlsocksBinary(), {listenOn(port)}, files.dir.path(), credentials("u", "p"));
    ASSERT_TRUE(waitUntilListening(port, process));
    // waitUntilListening connected once: that is a client. Let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The probe may have caused output of its own, so the idle period is compared with this
    // snapshot and not with an empty string.
    const std::string afterProbe = process.standardOutput();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.standardOutput(), afterProbe);
    EXPECT_EQ(process.standardError(), "");
}

TEST(Startup, RestartBindsWhileConnectionsOfTheLastRunLinger)
{
    WorkDir files;
    // Both runs use this one port. The first is confined to the inner scope, so its client and
    // then its process object are destroyed before the second run starts.
    const std::uint16_t port = freePort();
    {
        Subprocess first(tlsocksBinary(), {listenOn(port)}, files.dir.path(), credentials("u", "p"));
        ASSERT_TRUE(waitUntilListening(port, first));
        // The server closes first on a refused greeting, which leaves its side
        // of the connection in TIME_WAIT.
        auto client = handshakenClient(port);
        ASSERT_TRUE(client);
        // The version byte is 4 where a SOCKS5 greeting has 5, so the proxy refuses it.
        client->send(bytes({0x04, 0x01, 0x02}));
        EXPECT_TRUE(client->closedWithoutReply());
    }
    // While the old connection is in TIME_WAIT, a bind without SO_REUSEADDR fails with "Address
    // already in use", so this start depends on that option.
    Subprocess second(tlsocksBinary(), {listenOn(port)}, files.dir.path(), credentials("u", "p"));
    EXPECT_TRUE(waitUntilListening(port, second)) << second.standardError();
}

TEST(Startup, PasswordFromAFileAndListeningOnIpv6)
{
    WorkDir files;
    const std::string passwordFile = files.dir.write("password", "from a file\n");
    const std::uint16_t port = freePort();
    // The environment list is empty, so the user and the password come from the options. The
    // brackets keep the colons of the IPv6 address apart from the one before the port.
    Subprocess process(tlsocksBinary(),
                       {"--user", "op", "--password-file", passwordFile,
                        "--listen", "[::1]:" + std::to_string(port)},
                       files.dir.path(), {});
    // Reach it over IPv6 loopback.
    bool up = false;
    // At most 500 tries with 10 ms between them, about five seconds. The loop also ends when the
    // process exits, so a failed start does not use up the whole wait.
    for (int i = 0; i < 500 && process.running() && !up; ++i)
    {
        // Each try gets a new socket, since one whose connect has failed cannot be relied on for
        // another attempt.
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up) << process.standardError();
    EXPECT_FALSE(listening(port)); // not on IPv4
}
