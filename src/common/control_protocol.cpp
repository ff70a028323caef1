/*
 * Builds a client's reply socket path: number 26 gives the prefix followed by "001a".
 */
#include "common/control_protocol.h"

#include <cstdio>

ClientPath clientSocketPath(uint16_t clientNumber) {
    ClientPath path{};
    static_cast<void>(std::snprintf(path.text, sizeof path.text, "%s%04x", CLIENT_SOCKET_PREFIX, clientNumber));
    return path;
}
