/*
 * Raises the soft descriptor limit as best effort: a failed call changes nothing and goes
 * unreported.
 */
#include "common/DescriptorLimit.hpp"

#include <sys/resource.h>

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
