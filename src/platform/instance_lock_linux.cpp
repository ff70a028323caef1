#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// Whether the abstract name at `address` is held by anything but a daemon
// of this user: any user can take a name there, and one taken ahead of the
// daemon must not keep it from counting. A daemon listens at its name as
// its own user; a name held by another user, or where nobody listens, is
// no daemon's, and the daemon goes on without it, under the bundle's lock
// alone. A listener whose queue is full cannot be asked and counts as a
// daemon.
bool nameHeldByAnotherUser(const sockaddr_un& address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    ucred holder{};
    socklen_t size = sizeof holder;
    bool other = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        other = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 && size == sizeof holder &&
                holder.uid != geteuid();
    else
        other = errno == ECONNREFUSED;
    close(fd);
    return other;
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
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Listening lets the next daemon learn who holds the name; nothing is
    // ever accepted, and the queue only has to outlast a few such starts.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(fd, SOMAXCONN) == 0)
        return 0;  // held, like the lock, until the process ends
    const int bindError = errno;
    close(fd);
    if (bindError != EADDRINUSE)
        return -1;
    return nameHeldByAnotherUser(address, length) ? 0 : -1;
}

}  // namespace platform
