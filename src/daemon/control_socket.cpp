#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "accounting/sampler.h"
#include "common/common.h"
#include "common/control_protocol.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "settings/settings.h"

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

namespace {

int bindServerSocket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const std::string path = platform::hostPath(SERVER_SOCKET_PATH);
    sockaddr_un address;
    const bool fits = makeSocketAddress(path, address);
    unlink(path.c_str());
    if (!fits || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    chmod(path.c_str(), 0777);
    return fd;
}

// Waits up to `seconds` for the socket to become readable; false when the
// wait timed out, failed or was interrupted. The stop signals are blocked
// outside the wait and let through only inside it, so that a signal
// arriving just before the wait still cuts it short.
bool waitForRequest(int fd, double seconds, const sigset_t& waitMask) {
    pollfd socketReady{fd, POLLIN, 0};
    const auto whole = static_cast<time_t>(seconds);
    const timespec timeout{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    return ppoll(&socketReady, 1, &timeout, &waitMask) > 0;
}

enum class Handled { stop, withoutSample, withSample };

Handled handleRequest(int fd, DaemonState& state) {
    ControlRequest request{};
    const ssize_t received = recv(fd, &request, sizeof request, MSG_DONTWAIT);
    if (received < static_cast<ssize_t>(sizeof request))
        return Handled::withoutSample;

    switch (request.command) {
    case CMD_RELOAD_SETTINGS: {
        const int32_t result = loadSettings(&state.summary, state.log);
        replyToClient(fd, request.clientNumber, &result, sizeof result);
        return Handled::withoutSample;
    }
    case CMD_GET_SUMMARY: {
        sampleInterfaces(state, LOG_INTERVAL);
        const size_t size = summaryImageSize(state.summary);
        if (size != 0)
            replyToClient(fd, request.clientNumber, &state.summary, size);
        return Handled::withSample;
    }
    case CMD_STOP:
        state.stopRequested = true;
        return Handled::stop;
    default:
        return Handled::withoutSample;
    }
}

// When the next sample is due on the monotonic clock, after one just taken.
double nextSampleDue(const DaemonState& state) {
    return platform::monotonicSeconds() + nextSampleDelay(state.timing);
}

}  // namespace

void replyToClient(int socket, uint16_t clientNumber, const void* data, size_t length) {
    const std::string path = platform::hostPath(clientSocketPath(clientNumber).text);
    sockaddr_un address;
    if (!makeSocketAddress(path, address))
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
        makeSocketAddress(found, address);
        // A client that never reads must not stall the daemon once its queue
        // is full: such a reply is dropped like any other failed send.
        sendto(socket, data, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    close(target);
}

void serveControlSocket(DaemonState& state) {
    const int fd = bindServerSocket();
    if (fd < 0)
        return;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGQUIT);
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    const sigset_t inheritedMask = waitMask;
    // A stop signal must get through the wait even when the process was
    // started with it blocked.
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGQUIT);

    // The next sample is due a fixed time after the latest one, however many
    // datagrams arrive in between: junk must not hold the accounting back.
    double due = platform::monotonicSeconds() + LOG_INTERVAL;
    for (;;) {
        // The handler of a stop signal can only set a flag of its own.
        if (stopSignalReceived())
            state.stopRequested = true;
        if (state.stopRequested)
            break;
        const double left = due - platform::monotonicSeconds();
        if (left <= 0 || !waitForRequest(fd, left, waitMask)) {
            sampleInterfaces(state, LOG_INTERVAL);
            due = nextSampleDue(state);
            continue;
        }
        const Handled handled = handleRequest(fd, state);
        if (handled == Handled::stop)
            break;
        if (handled == Handled::withSample)
            due = nextSampleDue(state);
    }

    pthread_sigmask(SIG_SETMASK, &inheritedMask, nullptr);
    close(fd);
    unlink(platform::hostPath(SERVER_SOCKET_PATH).c_str());
}
