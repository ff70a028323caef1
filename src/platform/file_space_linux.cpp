#include <fcntl.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

bool reserveFileSpace(int fd, int64_t offset, int64_t length) {
    int result;
    do {
        result = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace platform
