#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// The abstract socket name for the host path `folder`: the path itself where
// it fits, else a hash of it, after a prefix that says whose name it is.
std::string instanceNameFor(const std::string& folder) {
    std::string name = "kestroved " + folder;
    if (name.size() < sizeof(sockaddr_un{}.sun_path) - 1)
        return name;
    uint64_t hash = 0xcbf29ce484222325;
    for (const char c : folder) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3;
    }
    char hex[17];
    static_cast<void>(std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash)));
    return "kestroved #" + std::string(hex);
}

}  // namespace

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

int acquireInstanceName(const char* phoneFolder) {
    const std::string name = instanceNameFor(hostPath(phoneFolder));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and has no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    // Held, like the lock, until the process ends; nothing is ever sent to it.
    return 0;
}

}  // namespace platform
