#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/// The number of descriptors open in the process (tlsocks_open_descriptors),
/// at a cost to the reader that does not grow with that number.
///
/// Where the kernel reports the count as the size of /proc/self/fd (Linux 6.2
/// and later), each read is one stat() of it: exact, and a few microseconds
/// at any count. Elsewhere the count means listing that directory, which
/// takes milliseconds at thousands of descriptors; a read must not stall an
/// event loop for that, so a thread of the gauge's own lists the directory
/// every `interval` and a read returns its latest count. That count may then
/// be up to `interval` (and one listing) old. The thread starts with the
/// first read, which lists once itself so that it never answers "unknown".
///
/// read() may be called from any thread.
class DescriptorGauge
{
public:
    /// Where the count comes from.
    enum class Source
    {
        /// The directory's size where the kernel reports it, else listing.
        automatic,
        /// Listing on the gauge's own thread, whatever the kernel offers.
        listing
    };

    /// Time between two listings, when the count comes from them.
    static constexpr std::chrono::milliseconds refreshInterval{1000};

    explicit DescriptorGauge(Source source = Source::automatic,
                             std::chrono::milliseconds interval = refreshInterval);
    /// Stops the listing thread, when one runs.
    ~DescriptorGauge();

    DescriptorGauge(const DescriptorGauge&) = delete;
    DescriptorGauge& operator=(const DescriptorGauge&) = delete;

    /// The count, as described above; -1 when it cannot be had (no /proc,
    /// or no descriptor free to list it).
    long read();

    /// The size the kernel reports for /proc/self/fd, which is the count of
    /// open descriptors from Linux 6.2 on; -1 where it reports none (0).
    static long fromDirectorySize();
    /// The entries of /proc/self/fd, less the one opened to list them; -1
    /// when the directory cannot be read. Costs time in proportion to the count.
    static long byListing();

private:
    void refreshLoop();

    const bool listing;
    const std::chrono::milliseconds interval;
    std::atomic<long> latest{-1};
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool stopping = false;
    std::thread refresher;
};
