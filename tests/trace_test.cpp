// Trace lines and a standard output that nobody reads: the writer queues
// whole lines and drops what does not fit, and the proxy serves on whether
// its output is full, stuck or gone.
#include "common/Trace.hpp"
#include "support/LoopbackServer.hpp"
#include "support/Socks5Client.hpp"
#include "support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
/// Everything the pipe holds now and until it has stayed empty for `quiet`.
std::string drain(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
{
    std::string out;
    char buffer[65536];
    for (int rounds = 0; rounds < 10000; ++rounds)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(quiet.count())) != 1)
            break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// The proxy binary with its standard output on the given descriptor.
class ProxyWithOutput
{
public:
    ProxyWithOutput(int outputFd) : port(freePort())
    {
        for (const char* file : {"server.crt", "server.key", "dh2048.pem"})
            dir.copy(testCertDir() + "/" + file, file);
        const std::string binary = tlsocksBinary();
        const std::string listen = "--listen=127.0.0.1:" + std::to_string(port);
        std::vector<std::string> env = {"TLSOCKS_USER=" + testUser, "TLSOCKS_PASSWORD=" + testPassword,
                                        "ASAN_OPTIONS=detect_leaks=0"};
        std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(listen.c_str()),
                                   nullptr};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        const std::string cwd = dir.path();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0)
            waitUntilListening(port);
    }

    ~ProxyWithOutput()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    /// True while the process runs; otherwise says how it ended.
    bool running(std::string& end)
    {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) == 0)
            return pid > 0;
        end = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exited with status " + std::to_string(WEXITSTATUS(status));
        pid = -1;
        return false;
    }

    TempDir dir;
    std::uint16_t port;
    pid_t pid = -1;
};

/// A whole session through the proxy: login, CONNECT, 64 kB echoed.
bool echoThrough(std::uint16_t proxyPort, const LoopbackServer& echo)
{
    auto client = connectThrough(proxyPort, connectIpv4({127, 0, 0, 1}, echo.port()));
    if (!client)
        return false;
    const Bytes payload = randomBytes(64 * 1024, 9);
    return client->exchange(payload, payload.size(), std::chrono::seconds(10)) == payload;
}
} // namespace

TEST(TraceWriter, QueueDropsWhatDoesNotFitAndCountsItOnceTheOutputDrains)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    constexpr int total = 5000;
    {
        TraceWriter writer(fds[1], 2048);
        // Nobody reads: the pipe fills, the writer's thread blocks on it, the
        // queue fills, and the rest is dropped, all without the caller waiting.
        for (int i = 0; i < total; ++i)
            writer.append("line " + std::to_string(i));
        std::string output;
        std::thread reader([&] { output = drain(fds[0]); });
        EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
        reader.join();

        const auto lines = splitLines(output);
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n');
        int written = 0;
        int dropped = 0;
        int last = -1;
        for (const auto& line : lines)
        {
            if (line.starts_with("tlsocks: "))
            {
                EXPECT_EQ(TraceWriter::droppedLine(std::stoul(line.substr(9))), line + "\n");
                dropped += std::stoi(line.substr(9));
                continue;
            }
            ASSERT_TRUE(line.starts_with("line ")) << "torn line: " << line;
            const int n = std::stoi(line.substr(5));
            EXPECT_GT(n, last) << "out of order";
            last = n;
            ++written;
        }
        EXPECT_GT(dropped, 0);
        EXPECT_GT(written, 0);
        EXPECT_EQ(written + dropped, total);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TraceOutput, AReaderThatWentAwayCostsLinesNotTheProcess)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]); // as after `tlsocks | head` has read its ten lines
    ProxyWithOutput proxy(fds[1]);
    ::close(fds[1]);
    LoopbackServer echo(LoopbackServer::echo());
    EXPECT_TRUE(echoThrough(proxy.port, echo));
    EXPECT_TRUE(echoThrough(proxy.port, echo));
    std::string end;
    EXPECT_TRUE(proxy.running(end)) << end;
}

TEST(TraceOutput, AnOutputNobodyReadsStallsNoClient)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    ProxyWithOutput proxy(fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(listening(proxy.port));

    // Bare connections, five trace lines each: ten times what the pipe holds.
    // Against a proxy that blocks on its output the backlog fills and the
    // connects start to hang: the deadline makes that a failure, not a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 300; ++i)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connects stalled after " << i;
        const int fd = connectLoopback(proxy.port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    LoopbackServer echo(LoopbackServer::echo());
    EXPECT_TRUE(echoThrough(proxy.port, echo)) << "a full pipe held up the proxy";

    // Once read again, the output is whole lines, every one of them.
    const auto lines = splitLines(drain(fds[0], std::chrono::seconds(1)));
    std::size_t created = 0;
    std::size_t destroyed = 0;
    for (const auto& line : lines)
    {
        created += line == "ProxySession Create";
        destroyed += line == "ProxySession Destroy";
        EXPECT_TRUE(line.starts_with("ProxySession") || line == "End of file" ||
                    line == "stream truncated" || line == "Operation canceled")
            << "torn or unknown line: " << line;
    }
    EXPECT_GE(created, 302u); // the listening probe, the bare ones, the session
    EXPECT_EQ(created, destroyed);
    ::close(fds[0]);
}
