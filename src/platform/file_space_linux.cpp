/*
 * Reserves disk blocks for a file region without changing its size, retrying when interrupted, and
 * flushes a file to disk unless an override does so.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/overrides.h"
#include "platform/platform.h"

namespace platform {

bool reserveFileSpace(int fd, int64_t offset, int64_t length) {
    int result;
    do {
        result = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool flushToDisk(int fd) {
    if (overrides().flushToDisk)
        return overrides().flushToDisk(fd);
    return fsync(fd) == 0;
}

}  // namespace platform
