#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

/// Queues one line (the text and a newline) for standard output. The caller
/// never waits for the output: a writer thread of its own writes the queued
/// lines, so a standard output that nobody reads (a full pipe, a paused
/// terminal, a stuck log shipper) holds up no client. Lines are written whole
/// and in the order they were queued; when the queue is full, lines are
/// dropped and their number is written once the output takes data again.
void traceLine(std::string_view text);

/// Replaces where trace lines go; an empty function restores standard output.
/// Used by tests that run the server in-process.
void setTraceSink(std::function<void(std::string_view)> sink);

/// Switches trace lines off (--no-trace) or on; each line then costs one
/// test of a flag.
void setTraceEnabled(bool enabled);

/// Waits, at most `limit`, until every queued line has been written.
void flushTrace(std::chrono::milliseconds limit);

/// Lines queued for one descriptor, written by a thread of the writer's own.
///
/// `append` takes a short lock and never waits for the descriptor; the
/// thread swaps the whole queue out and writes it with blocking writes, so a
/// burst of lines costs one write. After a write it gathers lines for
/// `gatherTime` before the next one. The queue holds at most `capacity` bytes.
class TraceWriter
{
public:
    /// Starts the writing thread; throws std::system_error when there is none
    /// to be had. `what` names the lines in the count of dropped ones.
    TraceWriter(int fd, std::size_t capacity, const char* what = "trace lines");
    /// Stops the thread after writing what is queued, if the descriptor takes it.
    ~TraceWriter();

    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    /// Queues the text and a newline, or counts the line as dropped when it
    /// does not fit.
    void append(std::string_view text);
    /// Waits, at most `limit`, until everything queued has been written;
    /// true when it has.
    bool flush(std::chrono::milliseconds limit);

    /// How long the thread lets lines gather after a write.
    static constexpr std::chrono::milliseconds gatherTime{2};

    /// The line written in place of `count` dropped lines.
    static std::string droppedLine(std::size_t count, const char* what = "trace lines");

private:
    void run();

    const int fd;
    const std::size_t capacity;
    const char* const what;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::string queued;
    std::size_t dropped = 0;
    bool writing = false;
    bool stopping = false;
    std::thread thread;
};
