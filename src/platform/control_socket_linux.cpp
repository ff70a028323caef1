// The control socket's transport: a Unix datagram socket at a path, and
// replies sent to the very socket that stands at a client's reply path.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/socket_address.h"

namespace platform {

namespace {

// A client number as it ends the reply path.
constexpr size_t CLIENT_DIGITS = 4;

}  // namespace

bool ControlSocket::bind(const char* serverPath, const char* clientPrefix) {
    close();
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const std::string path = hostPath(serverPath);
    sockaddr_un address;
    const bool fits = makeSocketAddress(path, address);
    unlink(path.c_str());
    if (!fits || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        unlink(path.c_str());
        return false;
    }
    chmod(path.c_str(), 0777);
    fd_ = fd;
    serverPath_ = path;

    // Each reply needs its path and the name of a descriptor: both are made
    // here once, so that a reply only writes a few digits into them.
    const std::string replyPath = hostPath(clientPrefix) + "0000";
    replyPathLength_ = 0;
    if (replyPath.size() < sizeof replyPath_) {
        std::memcpy(replyPath_, replyPath.c_str(), replyPath.size() + 1);
        replyPathLength_ = replyPath.size();
    }
    // "/proc/self" is a link to this process's folder, named by its number
    // as the mounted /proc counts processes: following it on every reply
    // costs more than naming the folder.
    char self[16];
    const ssize_t selfLength = readlink("/proc/self", self, sizeof self);
    std::string folder = "/proc/self/fd/";
    if (selfLength > 0 && selfLength < static_cast<ssize_t>(sizeof self) &&
        std::all_of(self, self + selfLength, [](char c) { return c >= '0' && c <= '9'; }))
        folder = "/proc/" + std::string(self, static_cast<size_t>(selfLength)) + "/fd/";
    descriptorFolderLength_ = folder.size();
    std::memcpy(descriptorFolder_, folder.c_str(), folder.size() + 1);
    return true;
}

long ControlSocket::receive(void* buffer, size_t size) {
    return recv(fd_, buffer, size, MSG_DONTWAIT);
}

void ControlSocket::reply(uint16_t clientNumber, const void* data, size_t length) {
    if (replyPathLength_ == 0)
        return;
    static constexpr char HEX[] = "0123456789abcdef";
    char* digits = replyPath_ + replyPathLength_ - CLIENT_DIGITS;
    for (size_t i = 0; i < CLIENT_DIGITS; ++i)
        digits[i] = HEX[(clientNumber >> (4 * (CLIENT_DIGITS - 1 - i))) & 0xf];

    // The reply path lies in a world-writable folder and is named by the
    // request, so what stands there may change at any moment. It is looked
    // up once, never through a link planted at that name, and the reply
    // goes to the very file found, through its descriptor's name. Only a
    // socket takes it: the kernel refuses to send through a name that leads
    // to any other kind of file.
    const int target = open(replyPath_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0)
        return;
    sockaddr_un address;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, descriptorFolder_, descriptorFolderLength_);
    char* const nameEnd = address.sun_path + sizeof address.sun_path - 1;
    char* const end = std::to_chars(address.sun_path + descriptorFolderLength_, nameEnd, target).ptr;
    *end = '\0';
    const auto nameLength = static_cast<size_t>(end - address.sun_path);
    // A client that never reads must not stall the daemon once its queue is
    // full: such a reply is dropped like any other failed send.
    sendto(fd_, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLength + 1));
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
