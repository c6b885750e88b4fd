#include "common/Trace.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
std::function<void(std::string_view)>& traceSink()
{
    static std::function<void(std::string_view)> sink;
    return sink;
}

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        ssize_t written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report to
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}
} // namespace

void traceLine(std::string_view text)
{
    if (auto& sink = traceSink())
    {
        sink(text);
        return;
    }
    // Trace lines are short; a stack buffer keeps the common case free of
    // allocations and gives one write() per line.
    char buffer[256];
    if (text.size() < sizeof buffer)
    {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\n';
        writeAll(STDOUT_FILENO, buffer, text.size() + 1);
        return;
    }
    std::string line(text);
    line += '\n';
    writeAll(STDOUT_FILENO, line.data(), line.size());
}

void setTraceSink(std::function<void(std::string_view)> sink)
{
    traceSink() = std::move(sink);
}
