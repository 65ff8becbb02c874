/*
 * Loops over write() until the buffer is used up, resuming after the bytes already taken.
 */
#include "WriteAll.h"

#include <cerrno>
#include <unistd.h>

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    // An empty array makes no call and returns true.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= size_t(written);
    }
    return true;
}
