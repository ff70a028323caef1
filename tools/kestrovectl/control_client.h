// The client side of the daemon's control socket: a reply socket of its own
// at "/tmp/.kvsktcl.XXXX", one request, one awaited reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/control_protocol.h"

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Binds a reply socket at a free client path. False with `error` set when
    // none can be bound.
    bool open(std::string& error);

    uint16_t clientNumber() const { return clientNumber_; }

    // Sends one request to the server socket. False with `error` set when it
    // cannot be delivered within `timeoutSeconds`.
    bool send(uint16_t command, double timeoutSeconds, std::string& error);

    // Waits up to `timeoutSeconds` for one datagram and returns its bytes
    // (truncated to `limit`) in `reply`, with its full length in `length`.
    // False with `error` set when none arrives in time.
    bool receive(double timeoutSeconds, size_t limit, std::vector<uint8_t>& reply, size_t& length, std::string& error);

private:
    void close();

    int fd_ = -1;
    uint16_t clientNumber_ = 0;
};

// Sends a request that expects no reply, from an unbound socket.
bool sendWithoutReply(uint16_t command, double timeoutSeconds, std::string& error);

// The host path of the server socket (below --root when one is given).
std::string serverSocketPath();

// Removes the client socket, if one is bound, when SIGINT, SIGTERM or SIGHUP
// ends the program.
void installCleanupOnSignals();
