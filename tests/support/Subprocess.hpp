#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

/// The tlsocks binary under test.
std::string tlsocksBinary();

/// A free loopback port at the time of asking.
std::uint16_t freePort();

/// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port);

/// True while something accepts TCP connections on 127.0.0.1:port.
bool listening(std::uint16_t port);

/// Waits, at most some 5 s, until something accepts on 127.0.0.1:port; gives
/// up as soon as `running` says the server has ended. Each try connects once.
bool waitUntilListening(std::uint16_t port, const std::function<bool()>& running = [] { return true; });

/// A child process with its standard output and error in files.
class Subprocess
{
public:
    /// Starts program with args, in dir, with exactly the given environment
    /// ("NAME=value" entries).
    Subprocess(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, const std::vector<std::string>& environment);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    /// Waits for the exit; -1 if it did not exit within the timeout (then it is killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// True while the process is running.
    bool running();
    void kill();
    int pid() const { return child; }

    std::string standardOutput() const;
    std::string standardError() const;

private:
    int child = -1;
    int status = -1;
    std::string outPath;
    std::string errPath;
};

/// A fresh temporary directory, removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    /// Writes a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    /// Copies a file into the directory under a name.
    void copy(const std::string& from, const std::string& name) const;

private:
    std::string dir;
};

/// waitUntilListening while the process runs.
inline bool waitUntilListening(std::uint16_t port, Subprocess& process)
{
    return waitUntilListening(port, [&process] { return process.running(); });
}
