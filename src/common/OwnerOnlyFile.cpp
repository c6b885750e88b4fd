/*
 * Opens the file once, then checks type and mode on the open descriptor rather than the path, so
 * the bytes returned come from the very file that was checked.
 */
#include "common/OwnerOnlyFile.hpp"

#include "common/StartupError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string readOwnerOnlyFile(const std::string& path, const std::string& where)
{
    // O_NONBLOCK: a FIFO in place of the file must not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw StartupError(where + ": " + std::strerror(errno));
    // Declared once the open has succeeded, so each later throw, and the return, closes fd.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat status;
    if (::fstat(fd, &status) != 0)
        throw StartupError(where + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw StartupError(where + ": not a regular file");
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        throw StartupError(where + ": readable by others than its owner (chmod 600)");
    // Mode 0620 passes the read test above and is refused here: 0620 & 077 leaves 020.
    if ((status.st_mode & 077) != 0)
        throw StartupError(where + ": writable by others than its owner (chmod 600)");

    std::string content;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
        {
            // A signal interrupted the read before it took any bytes, so repeating it loses
            // nothing.
            if (errno == EINTR)
                continue;
            throw StartupError(where + ": " + std::strerror(errno));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}
