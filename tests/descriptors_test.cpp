// Running out of descriptors: the proxy keeps its relays going and accepts
// again as soon as descriptors are free.
#include "support/LoopbackServer.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>


TEST(Descriptors, ExhaustionStallsNoRelayAndAcceptingResumes)
{
    TempDir dir;
    for (const char* file : {"server.crt", "server.key", "dh2048.pem"})
        dir.copy(testCertDir() + "/" + file, file);
    const std::uint16_t port = freePort();
    // A hard limit of 32 descriptors leaves room for about a dozen clients.
    Subprocess proxy("/usr/bin/prlimit",
                     {"--nofile=32:32", tlsocksBinary(), "--listen=127.0.0.1:" + std::to_string(port)},
                     dir.path(), {"TLSOCKS_USER=" + testUser, "TLSOCKS_PASSWORD=" + testPassword,
                                  "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(waitUntilListening(port, proxy)) << proxy.standardError();

    LoopbackServer echo(LoopbackServer::echo());
    auto relay = connectThrough(port, connectIpv4({127, 0, 0, 1}, echo.port()));
    ASSERT_TRUE(relay);

    // More idle connections than descriptors: the kernel queues the rest.
    std::vector<int> flood;
    for (int i = 0; i < 60; ++i)
    {
        int fd = connectLoopback(port);
        if (fd >= 0)
            flood.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(relay->send(bytes("still relaying")));
    EXPECT_EQ(relay->readExact(14), bytes("still relaying")) << proxy.standardError();

    for (int fd : flood)
        ::close(fd);
    // Once the flood's sessions are gone, a new client is served end to end.
    std::unique_ptr<TlsClient> later;
    for (int attempt = 0; attempt < 50 && !later; ++attempt)
    {
        later = connectThrough(port, connectDomain("localhost", echo.port()));
        if (!later)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(later) << proxy.standardError();
    ASSERT_TRUE(later->send(bytes("accepted again")));
    EXPECT_EQ(later->readExact(14), bytes("accepted again"));
    EXPECT_TRUE(proxy.running());
}
