#include "common/control_protocol.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

bool makeSocketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

ClientPath clientSocketPath(uint16_t clientNumber) {
    ClientPath path{};
    std::snprintf(path.text, sizeof path.text, "%s%04x", CLIENT_SOCKET_PREFIX, clientNumber);
    return path;
}
