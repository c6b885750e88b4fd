/*
 * Turns the report of an ended session into one line of text and queues such lines for a writer
 * thread on an open descriptor. Formatting touches no shared state; the log's methods share
 * `output`, which the mutex guards. They copy or swap that pointer under the lock and do the slow
 * work outside it, so a reopen can replace the file while another thread still appends to the old
 * one. An Output lives until its last holder lets go, then empties its queue before closing.
 */
#include "observe/AccessLog.hpp"

#include "common/StartupError.hpp"
#include "common/Trace.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{
/// Appends the text with every byte that could split a field escaped.
void appendEscaped(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    // Unsigned, so that 0xE9 shifts to 14; as a negative char it would index outside the table.
    for (unsigned char c : text)
    {
        // The spelled-out ranges do not depend on the locale, as isalnum does. '%' is outside the
        // set and becomes %25, so an escape cannot be confused with a '%' in the text.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_' || c == '@' || c == '+' || c == ':';
        if (plain)
        {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
}

/// A name or user name as a field: "-" when there is none; a name that is
/// exactly "-" is escaped, so that the field always tells "none" from what
/// the client sent.
void appendName(std::string& out, std::string_view text)
{
    if (text.empty())
        out += "-";
    else if (text == "-")
        out += "%2D";
    else
        appendEscaped(out, text);
}

/// "1.2.3.4:80", or "[::1]:80".
void appendEndpoint(std::string& out, const tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    if (address.is_v6())
        out += "[" + address.to_string() + "]";
    else
        out += address.to_string();
    out += ":" + std::to_string(endpoint.port());
}

void appendTime(std::string& out, std::chrono::system_clock::time_point when)
{
    const auto sinceEpoch = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    // The whole seconds are taken off first: 5.123 s gives 5 and 123.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    out += text;
}
} // namespace

std::string formatAccessRecord(const SessionReport& record, std::chrono::system_clock::time_point end)
{
    std::string line;
    line.reserve(200 + record.user.size() + record.host.size());
    line += "time=";
    appendTime(line, end);
    line += " client=";
    appendEndpoint(line, record.client);
    line += " user=";
    appendName(line, record.user);
    line += " dest=";
    if (record.host.empty())
        line += "-";
    else
    {
        // A colon marks an IPv6 address, and escaping leaves it alone: host ::1 with port 443
        // becomes [::1]:443.
        const bool v6 = record.host.find(':') != std::string::npos;
        if (v6)
            line += "[";
        appendName(line, record.host);
        if (v6)
            line += "]";
        line += ":" + std::to_string(record.port);
    }
    line += " connected=";
    if (record.connected)
        appendEndpoint(line, *record.connected);
    else
        line += "-";
    line += " outcome=";
    line += outcomeText(record.outcome);
    line += " step=";
    line += stepText(record.step).part;
    line += " up=" + std::to_string(record.up);
    line += " down=" + std::to_string(record.down);
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(end - record.start).count();
    // The system clock may be set back during a session; a negative length is shown as 0.
    line += " ms=" + std::to_string(lasted < 0 ? 0 : lasted);
    if (record.certificateAsked)
    {
        line += " cert=";
        appendName(line, record.certificate);
        line += " cert-sha256=";
        appendName(line, record.certificateSha256);
    }
    if (record.datagramsShown)
    {
        line += " datagrams-up=" + std::to_string(record.datagramsUp);
        line += " datagrams-down=" + std::to_string(record.datagramsDown);
    }
    return line;
}

/// One opened log: its descriptor and the writer thread that empties its queue.
struct AccessLog::Output
{
    Output(int fd, bool owned)
        : fd(fd), owned(owned), writer(std::make_unique<TraceWriter>(fd, queueCapacity, "access log lines"))
    {
    }
    ~Output()
    {
        // The writer has to end before the descriptor is closed: its number could otherwise be
        // given to another file, and queued lines would land there. Left to member destruction,
        // this would happen after the close.
        writer.reset(); // writes what is queued, then stops
        if (owned)
            ::close(fd);
    }

    const int fd;
    const bool owned;
    std::unique_ptr<TraceWriter> writer;
};

std::shared_ptr<AccessLog::Output> AccessLog::open(const std::string& path, std::string& error)
{
    if (path == "-")
        return std::make_shared<Output>(STDERR_FILENO, false);
    // With O_APPEND each write goes to the file's present end, even if another process writes to
    // it or truncates it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_shared<Output>(fd, true);
}

AccessLog::AccessLog(std::string pathIn) : path(std::move(pathIn))
{
    std::string error;
    output = open(path, error);
    // Past this check `output` is never null, since reopen replaces it only with an opened one;
    // write and flush rely on that.
    if (!output)
        throw StartupError("access log '" + path + "': " + error);
}

AccessLog::~AccessLog() = default;

void AccessLog::write(std::string_view line)
{
    // This copy keeps the Output alive through the append, even if reopen swaps it out meanwhile.
    std::shared_ptr<Output> current;
    {
        std::lock_guard lock(mutex);
        current = output;
    }
    current->writer->append(line);
}

std::optional<std::string> AccessLog::reopen()
{
    std::string error;
    auto fresh = open(path, error);
    if (!fresh)
        return "access log '" + path + "': " + error;
    std::shared_ptr<Output> old;
    {
        std::lock_guard lock(mutex);
        // Moved out, not overwritten, so that the old Output's draining destructor cannot run
        // while the lock is held.
        old.swap(output);
        output = std::move(fresh);
    }
    // The old file's queue is written out on a thread of its own: a log
    // that has stopped taking data must not stall the caller.
    std::thread([old = std::move(old)] {}).detach();
    return std::nullopt;
}

void AccessLog::flush(std::chrono::milliseconds limit)
{
    // Only the present output is waited for, not one that an earlier reopen is still draining.
    std::shared_ptr<Output> current;
    {
        std::lock_guard lock(mutex);
        current = output;
    }
    current->writer->flush(limit);
}
