/*
 * Defines getaddrinfo in the program itself, so calls land here before the C library's and are
 * sorted by host name: passed on, redirected to a loopback address, held, or failed at once. One
 * mutex guards the holding flag and the count of blocked callers, and the condition variable wakes
 * those callers when the flag is cleared. Holding starts on, so a hang- name blocks unless a
 * release came first.
 */
#include "support/FakeResolver.hpp"

#include <condition_variable>
#include <cstring>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <string>
#include <string_view>

namespace
{
std::mutex mutex;
std::condition_variable released;
bool holding = true;
std::size_t blocked = 0;

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo realGetAddrInfo()
{
    // RTLD_NEXT asks for the definition after this one; calling getaddrinfo by name would come
    // straight back here.
    static auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

bool isLocal(std::string_view host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    in6_addr v6{};
    std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}
} // namespace

void releaseHangingLookups()
{
    std::lock_guard lock(mutex);
    holding = false;
    released.notify_all();
}

void holdHangingLookups()
{
    std::lock_guard lock(mutex);
    holding = true;
}

std::size_t hangingLookups()
{
    std::lock_guard lock(mutex);
    return blocked;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result)
{
    if (node == nullptr || isLocal(node))
        return realGetAddrInfo()(node, service, hints, result);
    std::string_view host(node);
    if (host.starts_with("hang-") && host.ends_with(".test"))
    {
        std::unique_lock lock(mutex);
        ++blocked;
        // Waiting gives up the mutex, so hangingLookups() can read the count meanwhile; once
        // released, later callers pass without sleeping.
        released.wait(lock, [] { return !holding; });
        --blocked;
        return EAI_NONAME;
    }
    if (host == "first-refuses.test")
    {
        addrinfo* first = nullptr;
        addrinfo* second = nullptr;
        int rc = realGetAddrInfo()("127.0.0.2", service, hints, &first);
        if (rc != 0)
            return rc;
        rc = realGetAddrInfo()("127.0.0.1", service, hints, &second);
        if (rc != 0)
        {
            freeaddrinfo(first);
            return rc;
        }
        // A list may hold several entries for one address, for example one per socket type, so the
        // second list goes after the tail of the first.
        addrinfo* last = first;
        while (last->ai_next != nullptr)
            last = last->ai_next;
        last->ai_next = second;
        *result = first;
        return 0;
    }
    if (host.ends_with(".test"))
        return realGetAddrInfo()("127.0.0.1", service, hints, result);
    return EAI_NONAME;
}
