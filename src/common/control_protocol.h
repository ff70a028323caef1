// What the daemon and its clients say to each other over the control socket.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* SERVER_SOCKET_PATH = "/Applications/Kestrove.app/.kvskt.srv";
// The folder that one running daemon holds a lock (flock) on for its whole
// life: the bundle folder, which holds its socket. A lock file could be
// removed while it is held, and a second daemon would then lock a new one.
// Not the data folder, which kestrovectl locks for its own writes. A client
// learns from the lock whether a daemon runs.
inline constexpr const char* INSTANCE_LOCK_FOLDER = "/Applications/Kestrove.app";
// A client's reply socket is this prefix followed by its client number as
// four lower-case hexadecimal digits.
inline constexpr const char* CLIENT_SOCKET_PREFIX = "/tmp/.kvsktcl.";

enum : uint16_t {
    CMD_STOP = 1,
    CMD_GET_SUMMARY = 2,
    CMD_RELOAD_SETTINGS = 3,
};

struct ControlRequest {
    uint16_t clientNumber;
    uint16_t command;
};
static_assert(sizeof(ControlRequest) == 4);
static_assert(offsetof(ControlRequest, clientNumber) == 0);
static_assert(offsetof(ControlRequest, command) == 2);

// The reply path of a client, on the phone's side of the path mapping.
struct ClientPath {
    char text[24];
};
ClientPath clientSocketPath(uint16_t clientNumber);
