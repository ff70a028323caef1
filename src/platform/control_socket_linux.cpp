// The control socket's transport: a Unix datagram socket at a path, and
// replies sent to the very socket that stands at a client's reply path.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

bool ControlSocket::bind(const char* serverPath, const char* clientPrefix) {
    close();
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const std::string path = hostPath(serverPath);
    sockaddr_un address;
    const bool fits = fillAddress(path, address);
    unlink(path.c_str());
    if (!fits || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        unlink(path.c_str());
        return false;
    }
    chmod(path.c_str(), 0777);
    fd_ = fd;
    serverPath_ = path;
    clientPrefix_ = clientPrefix;
    return true;
}

long ControlSocket::receive(void* buffer, size_t size) {
    return recv(fd_, buffer, size, MSG_DONTWAIT);
}

void ControlSocket::reply(uint16_t clientNumber, const void* data, size_t length) {
    char name[24];
    std::snprintf(name, sizeof name, "%s%04x", clientPrefix_.c_str(), clientNumber);
    const std::string path = hostPath(name);
    sockaddr_un address;
    if (!fillAddress(path, address))
        return;
    // The reply path lies in a world-writable folder and is named by the
    // request, so what stands there may change at any moment. It is looked
    // up once, never through a link planted at that name, and the reply
    // goes to the very socket found, through its descriptor's name.
    const int target = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0)
        return;
    struct stat status;
    if (fstat(target, &status) == 0 && S_ISSOCK(status.st_mode)) {
        char found[32];
        std::snprintf(found, sizeof found, "/proc/self/fd/%d", target);
        fillAddress(found, address);
        // A client that never reads must not stall the daemon once its queue
        // is full: such a reply is dropped like any other failed send.
        sendto(fd_, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(target);
}

void ControlSocket::close() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    unlink(serverPath_.c_str());
    fd_ = -1;
}

}  // namespace platform
