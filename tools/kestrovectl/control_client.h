// The client side of the daemon's control socket: a reply socket of its own
// at "/tmp/.kvsktcl.XXXX", one request, one awaited reply.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "common/control_protocol.h"

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Binds a reply socket at a free client path, one that learns the
    // sender's credentials with every datagram. False with `error` set when
    // none can be bound.
    bool open(std::string& error);

    uint16_t clientNumber() const { return clientNumber_; }

    // Sends one request to the server socket. False with `error` set when it
    // cannot be delivered within `timeoutSeconds`.
    bool send(uint16_t command, double timeoutSeconds, std::string& error);
    // The last send failed because no daemon runs: there is no server
    // socket, or only a stale socket file that nobody receives on.
    bool daemonAbsent() const { return daemonAbsent_; }

    // Waits up to `timeoutSeconds` for one datagram and returns its bytes
    // (truncated to `limit`) in `reply`, with its full length in `length`.
    // False with `error` set when none arrives in time, or when a stop
    // signal came (see stopOnSignals).
    bool receive(double timeoutSeconds, size_t limit, std::vector<uint8_t>& reply, size_t& length, std::string& error);

    // Asks for the daemon's summary and checks that the reply is one: 400
    // bytes of this record size and version. False with `error` set
    // otherwise.
    bool fetchSummary(double timeoutSeconds, UsageSummary& summary, std::string& error);

    // The process that sent the last received datagram, as the kernel vouches
    // for it; 0 when it lives in a process namespace this one cannot see.
    pid_t lastSender() const { return lastSender_; }

    // Drops datagrams already queued: late replies to earlier requests.
    void discardQueued();

private:
    void close();

    int fd_ = -1;
    uint16_t clientNumber_ = 0;
    pid_t lastSender_ = 0;
    bool daemonAbsent_ = false;
};

// Sends a request that expects no reply, from an unbound socket.
bool sendWithoutReply(uint16_t command, double timeoutSeconds, std::string& error);

// The host path of the server socket (below --root when one is given).
std::string serverSocketPath();

// Removes the client socket, if one is bound, when SIGINT, SIGTERM, SIGHUP or
// SIGPIPE (a reader of the output that went away) ends the program.
void installCleanupOnSignals();

// For a program that ends on its own terms: those signals only mark a stop,
// which ends the waits in receive() and pauseUnlessStopped(). They stay
// blocked outside those waits, so none is lost between a check and a wait.
void stopOnSignals();
bool stopSignalled();

// Waits `seconds`; false when a stop signal ended the wait first.
bool pauseUnlessStopped(double seconds);
