/*
 * Runs a program as a child process and gives tests the files, ports and directories it needs. The
 * constructor prepares everything before fork and sends the child's output to two temporary files,
 * which can be read while it runs or after it ends. wait, running and kill can each reap the
 * child; they share the child and status fields, and a child of -1 means there is nothing left to
 * reap.
 */
#include "support/Subprocess.hpp"

#include "support/Sockets.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tempPath(const char* prefix)
{
    // mkstemp replaces the six X characters in place and creates the file, so the returned name is
    // already taken on disk and can later be opened without O_CREAT.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    ::close(fd);
    return pattern;
}
} // namespace

std::string tlsocksBinary()
{
    return TLSOCKS_BINARY;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so nothing reserves the port for the caller.
std::uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

int connectLoopback(std::uint16_t port)
{
    return kit::connectTcp(kit::ipv4Address("127.0.0.1", port));
}

bool listening(std::uint16_t port)
{
    int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool waitUntilListening(std::uint16_t port, const std::function<bool()>& running)
{
    // 500 tries with 10 ms between them give the 5 s limit. The running check comes first, so a
    // server that has died ends the wait early.
    for (int i = 0; i < 500 && running(); ++i)
    {
        if (listening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::vector<std::string>& environment)
{
    outPath = tempPath("tlsocks-out-");
    errPath = tempPath("tlsocks-err-");
    // The pointer arrays refer into these strings, which must not change once the pointers are
    // taken. Building them before fork leaves the child with little but system calls to make.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    child = ::fork();
    if (child == 0)
    {
        int out = ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
        int err = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // A relative program path is resolved after this chdir, and so from dir. Exit code 126
        // means the directory could not be entered, 127 that the program could not be started.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

Subprocess::~Subprocess()
{
    // Ends and reaps the child first, so that it is gone before its output files are unlinked.
    kill();
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
}

int Subprocess::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child > 0)
    {
        int raw = 0;
        pid_t done = ::waitpid(child, &raw, WNOHANG);
        if (done == child)
        {
            child = -1;
            // A signal is reported the way a shell does it: SIGKILL, number 9, gives 137. The
            // status is kept, so a later wait returns the same value at once, also when running()
            // did the reaping.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

bool Subprocess::running()
{
    if (child <= 0)
        return false;
    int raw = 0;
    if (::waitpid(child, &raw, WNOHANG) == child)
    {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        child = -1;
        return false;
    }
    return true;
}

void Subprocess::kill()
{
    if (child > 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The status is not recorded here, so a wait after kill() returns -1.
        child = -1;
    }
}

std::string Subprocess::standardOutput() const
{
    return readFile(outPath);
}

std::string Subprocess::standardError() const
{
    return readFile(errPath);
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tlsocks-test-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

void TempDir::copy(const std::string& from, const std::string& name) const
{
    fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing);
}
