#include "common/Trace.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace
{
/// Room for about 8,000 trace lines: several seconds of a busy proxy's
/// output while the reader catches up, and a bound on what a reader that
/// never comes back can cost.
constexpr std::size_t standardOutputQueue = 256 * 1024;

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
            return; // a reader that went away (EPIPE) or a full disk: nowhere to report to
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

/// The writer for standard output, started with the first line. It is never
/// destroyed: a thread still blocked on a pipe nobody reads must not hold up
/// the end of the process.
TraceWriter* standardOutputWriter()
{
    static TraceWriter* const writer = []() -> TraceWriter* {
        try
        {
            return new TraceWriter(STDOUT_FILENO, standardOutputQueue);
        }
        catch (const std::system_error&)
        {
            return nullptr; // no thread to be had: lines are written directly
        }
    }();
    return writer;
}
} // namespace

TraceWriter::TraceWriter(int fd, std::size_t capacity, const char* what)
    : fd(fd), capacity(capacity), what(what)
{
    thread = std::thread([this] { run(); });
}

TraceWriter::~TraceWriter()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void TraceWriter::append(std::string_view text)
{
    std::lock_guard lock(mutex);
    if (queued.size() + text.size() + 1 > capacity)
    {
        ++dropped;
        return;
    }
    const bool wasEmpty = queued.empty();
    queued.append(text);
    queued.push_back('\n');
    if (wasEmpty)
        wake.notify_one();
}

bool TraceWriter::flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, limit, [this] { return queued.empty() && dropped == 0 && !writing; });
}

std::string TraceWriter::droppedLine(std::size_t count, const char* what)
{
    return "tlsocks: " + std::to_string(count) + " " + what + " dropped\n";
}

void TraceWriter::run()
{
    std::string batch;
    std::unique_lock lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return stopping || !queued.empty() || dropped != 0; });
        if (queued.empty() && dropped == 0)
            return; // stopping, and everything is written
        // Lines dropped while this batch waited came after it: the count
        // follows the batch, and lines queued from now on follow the count.
        batch.swap(queued);
        const std::size_t lost = dropped;
        dropped = 0;
        writing = true;
        lock.unlock();

        if (lost != 0)
            batch += droppedLine(lost, what);
        writeAll(fd, batch.data(), batch.size());
        batch.clear();

        lock.lock();
        writing = false;
        if (queued.empty() && dropped == 0)
            idle.notify_all();
        if (stopping)
            continue;
        // Lines that follow within a moment go out together: a busy proxy
        // costs one write and no wake-up per line. A line after a quiet
        // spell still goes out at once.
        lock.unlock();
        std::this_thread::sleep_for(gatherTime);
        lock.lock();
    }
}

namespace
{
std::atomic<bool> traceEnabled{true};
} // namespace

void setTraceEnabled(bool enabled)
{
    traceEnabled.store(enabled, std::memory_order_relaxed);
}

void traceLine(std::string_view text)
{
    if (!traceEnabled.load(std::memory_order_relaxed))
        return;
    if (auto& sink = traceSink())
    {
        sink(text);
        return;
    }
    if (TraceWriter* writer = standardOutputWriter())
        return writer->append(text);
    std::string line(text);
    line += '\n';
    writeAll(STDOUT_FILENO, line.data(), line.size());
}

void setTraceSink(std::function<void(std::string_view)> sink)
{
    traceSink() = std::move(sink);
}

void flushTrace(std::chrono::milliseconds limit)
{
    if (TraceWriter* writer = standardOutputWriter())
        writer->flush(limit);
}
