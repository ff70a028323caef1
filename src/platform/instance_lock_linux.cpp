#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

int acquireInstanceLock(const char* phonePath) {
    // Never through a link, never waiting on a FIFO planted at the name.
    const int fd = open(hostPath(phonePath).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    // The descriptor stays open for the life of the process, which holds the
    // lock until it ends, however it ends.
    return 0;
}

}  // namespace platform
