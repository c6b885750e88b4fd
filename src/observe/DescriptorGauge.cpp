/*
 * Counts the process's open descriptors in one of two ways, chosen once by the constructor. When
 * listing, the first read counts and starts a thread, which then renews `latest` for later reads
 * until the destructor stops it.
 */
#include "observe/DescriptorGauge.hpp"

#include <cstdlib>

#include <dirent.h>
#include <sys/stat.h>

DescriptorGauge::DescriptorGauge(Source source, std::chrono::milliseconds interval)
    : listing(source == Source::listing || fromDirectorySize() < 0),
      interval(interval)
{
}

DescriptorGauge::~DescriptorGauge()
{
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the loop cannot miss the wake-up between testing the flag and
        // going to sleep.
        stopping = true;
    }
    wake.notify_all();
    if (refresher.joinable())
        refresher.join();
}

long DescriptorGauge::read()
{
    if (!listing)
        return fromDirectorySize();
    {
        std::lock_guard lock(mutex);
        if (!started)
        {
            started = true;
            // Counted with the mutex held, so other first readers wait for this value instead of
            // loading the initial -1.
            latest.store(byListing(), std::memory_order_relaxed);
            try
            {
                refresher = std::thread([this] { refreshLoop(); });
            }
            catch (...)
            {
                // No thread to be had: the count stays the one just taken.
            }
        }
    }
    return latest.load(std::memory_order_relaxed);
}

void DescriptorGauge::refreshLoop()
{
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, interval, [this] { return stopping; }))
    {
        // Unlocked while listing, since every read in this mode takes the mutex.
        lock.unlock();
        const long count = byListing();
        lock.lock();
        latest.store(count, std::memory_order_relaxed);
    }
}

long DescriptorGauge::fromDirectorySize()
{
    struct stat status{};
    if (::stat("/proc/self/fd", &status) != 0 || status.st_size <= 0)
        return -1;
    return static_cast<long>(status.st_size);
}

long DescriptorGauge::byListing()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    const int own = ::dirfd(directory);
    long count = 0;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        if (std::strtol(entry->d_name, nullptr, 10) == own)
            continue;
        ++count;
    }
    ::closedir(directory);
    return count;
}
