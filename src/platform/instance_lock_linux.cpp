#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

int acquireInstanceLock(const char* phoneFolder) {
    // The lock lies on the folder itself, not on a file in it: a file can be
    // removed while its lock is held, and the next daemon would then lock a
    // new file at the same name and run beside this one. A folder that is
    // opened for reading only cannot be a FIFO, and the open never blocks.
    const int fd = open(hostPath(phoneFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    // The descriptor stays open for the life of the process, which holds the
    // lock until it ends, however it ends.
    return 0;
}

}  // namespace platform
