/*
 * Talks to the daemon over Unix datagram sockets: open binds a reply socket under a random 16-bit
 * client number, send delivers a 4-byte request to the server socket, and receive waits for one
 * datagram and records its sender from the kernel's credentials. fetchSummary chains send and
 * receive and checks that the reply is a summary record. The bound path sits in a global that the
 * signal handlers read. installCleanupOnSignals makes those signals remove it and exit;
 * stopOnSignals instead keeps them blocked except inside the waits of receive and
 * pauseUnlessStopped. open must come before send or receive.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>

#include "output_format.h"
#include "platform/platform.h"
#include "platform/socket_address.h"

namespace {

// Path of the bound client socket for the signal handler; empty when none.
char boundPath[sizeof(sockaddr_un::sun_path)];

// The same four signals serve both modes: cleanup-and-exit, or stop-flag.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Set by a stop signal once stopOnSignals is in force.
volatile sig_atomic_t stopFlag = 0;
// The signal mask during waits, with the stop signals let through; only
// once stopOnSignals has blocked them everywhere else.
sigset_t waitMask;
// While false, pollForStop uses a plain poll and leaves the signal mask alone.
bool waitMaskInForce = false;

// Only sets the flag, which is all a handler may do safely; the waits notice it when ppoll
// returns.
void markStop(int) {
    stopFlag = 1;
}

// Uses only unlink and _exit, both allowed in a handler; the status follows the shell convention,
// so SIGINT (2) exits with 130.
void removeSocketAndExit(int signalNumber) {
    if (boundPath[0] != '\0')
        unlink(boundPath);
    _exit(128 + signalNumber);
}

// Blocks the cleanup signals while boundPath changes, so that the handler
// never sees a path that is not (or no longer) ours.
class CleanupSignalsBlocked {
public:
    // The previous mask is kept so that the destructor restores exactly it, and nested or
    // already-blocked signals stay as they were.
    CleanupSignalsBlocked() {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signalNumber : CLEANUP_SIGNALS)
            sigaddset(&signals, signalNumber);
        sigprocmask(SIG_BLOCK, &signals, &previous_);
    }
    ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// With %g, 5 gives "5 s" and 2.5 gives "2.5 s".
std::string secondsText(double seconds) {
    return formatText("%g s", seconds);
}

// A zero SO_SNDTIMEO means waiting forever, so very short timeouts are raised to 1 ms; 2.5 becomes
// {2, 500000}.
timeval toTimeval(double seconds) {
    if (seconds < 0.001)
        seconds = 0.001;
    const auto whole = static_cast<time_t>(seconds);
    return {whole, static_cast<suseconds_t>((seconds - static_cast<double>(whole)) * 1e6)};
}

// poll, but with the stop signals let through while it waits.
int pollForStop(pollfd* fds, nfds_t count, int milliseconds) {
    if (!waitMaskInForce)
        return poll(fds, count, milliseconds);
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes {1, 500000000}.
    const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
    // ppoll installs waitMask only for the wait, so a stop signal held pending since the last
    // check is delivered here and ends the wait with EINTR.
    return ppoll(fds, count, &timeout, &waitMask);
}

// Past deadlines give 0; the clamp keeps a huge timeout within int before the cast.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The sending process from a datagram's SCM_CREDENTIALS; 0 when absent.
pid_t senderOf(msghdr& message) {
    // Skips control messages that are not credentials or too short to hold a ucred; the first one
    // that fits gives the pid.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
            header->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        return credentials.pid;
    }
    return 0;
}

// The ENOENT and ECONNREFUSED cases are the two that send reports as daemonAbsent.
std::string describeSendFailure(int error, const std::string& path, double timeoutSeconds) {
    switch (error) {
    case ENOENT:
        return "kestroved is not running: there is no control socket at " + path;
    case ECONNREFUSED:
        return "kestroved is not running: nothing is listening on " + path + " (a stale socket file)";
    case EAGAIN:
        return "kestroved does not answer: its request queue stayed full for " + secondsText(timeoutSeconds);
    case EACCES:
        return "cannot send to " + path + ": " + std::strerror(error) +
               "; the control socket is for the members of the group kestrove (sudo adduser $USER kestrove, then "
               "log in again)";
    default:
        return "cannot send to " + path + ": " + std::strerror(error);
    }
}

// Sends the 4-byte request on `fd`, waiting at most `timeoutSeconds` for room
// in the server's queue.
// `sendError` gets the errno of a failed send, 0 otherwise.
bool sendRequest(int fd, uint16_t clientNumber, uint16_t command, double timeoutSeconds, std::string& error,
                 int& sendError) {
    sendError = 0;
    const std::string path = serverSocketPath();
    sockaddr_un address;
    if (!makeSocketAddress(path, address)) {
        error = "the control socket path is too long: " + path;
        return false;
    }
    const timeval timeout = toTimeval(timeoutSeconds);
    // Bounds how long sendto blocks while the server's queue is full; it then fails with EAGAIN or
    // EWOULDBLOCK.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const ControlRequest request{clientNumber, command};
    ssize_t sent;
    do {
        sent = sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof request))
        return true;
    // EWOULDBLOCK is folded into EAGAIN for the message; a short send gets EMSGSIZE, which never
    // counts as an absent daemon.
    sendError = sent < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : EMSGSIZE;
    error = sent < 0 ? describeSendFailure(sendError, path, timeoutSeconds) : std::string("the request was cut short");
    return false;
}

}  // namespace

std::string serverSocketPath() {
    return platform::hostPath(SERVER_SOCKET_PATH);
}

// Leaves sa_mask empty: the handler exits at once, so other signals need not wait behind it.
void installCleanupOnSignals() {
    struct sigaction action {};
    action.sa_handler = removeSocketAndExit;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : CLEANUP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
}

// Blocks the signals before installing markStop, so none is handled before the mask is set up.
void stopOnSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signalNumber : CLEANUP_SIGNALS)
        sigaddset(&signals, signalNumber);
    // waitMask first gets the mask in force before this call; the loop then removes the stop
    // signals from it, giving the mask to use during waits.
    sigprocmask(SIG_BLOCK, &signals, &waitMask);
    for (const int signalNumber : CLEANUP_SIGNALS)
        sigdelset(&waitMask, signalNumber);
    waitMaskInForce = true;

    struct sigaction action {};
    action.sa_handler = markStop;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : CLEANUP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
}

bool stopSignalled() {
    return stopFlag != 0;
}

// Each ppoll with no descriptors either times out or returns early on a signal; the loop then
// checks the flag, so a stop returns false and a finished wait returns true.
bool pauseUnlessStopped(double seconds) {
    const auto deadline = deadlineAfter(seconds);
    while (!stopSignalled()) {
        const int left = millisecondsUntil(deadline);
        if (left <= 0)
            return true;
        pollForStop(nullptr, 0, left);
    }
    return false;
}

ControlClient::~ControlClient() {
    close();
}

void ControlClient::close() {
    if (fd_ < 0)
        return;
    // With the signals blocked, the handler can neither unlink a path already cleared nor miss one
    // still there.
    CleanupSignalsBlocked blocked;
    if (boundPath[0] != '\0')
        unlink(boundPath);
    boundPath[0] = '\0';
    ::close(fd_);
    fd_ = -1;
}

bool ControlClient::open(std::string& error) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // A random client number per open; for example, number 0x1234 names the socket at the path
    // clientSocketPath gives for it.
    std::random_device seed;
    std::mt19937 numbers(seed());
    std::uniform_int_distribution<unsigned> anyNumber(0, 0xffff);
    // A taken number (another client, or a socket file a dead client left)
    // is never removed: another one is tried.
    constexpr int ATTEMPTS = 64;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const auto number = static_cast<uint16_t>(anyNumber(numbers));
        const std::string path = platform::hostPath(clientSocketPath(number).text);
        sockaddr_un address;
        if (!makeSocketAddress(path, address)) {
            error = "the reply socket path is too long: " + path;
            return false;
        }
        // Blocked from bind until boundPath is filled, so a signal cannot end the program after
        // the socket file exists but before the handler knows its path.
        CleanupSignalsBlocked blocked;
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // Copies the whole sun_path, terminator included, into the buffer the handler reads.
            std::memcpy(boundPath, address.sun_path, sizeof boundPath);
            clientNumber_ = number;
            // Only after the bind: a socket that passes credentials before
            // it has a name would be given an abstract one.
            const int on = 1;
            setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
            return true;
        }
        // Only a taken name leads to another attempt; any other bind error ends open.
        if (errno != EADDRINUSE) {
            error = "cannot bind the reply socket " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    error = "no free reply socket name after " + std::to_string(ATTEMPTS) + " attempts";
    return false;
}

bool ControlClient::send(uint16_t command, double timeoutSeconds, std::string& error) {
    int sendError = 0;
    const bool sent = sendRequest(fd_, clientNumber_, command, timeoutSeconds, error, sendError);
    // Reset on every send, so it always describes the latest one.
    daemonAbsent_ = sendError == ENOENT || sendError == ECONNREFUSED;
    return sent;
}

bool ControlClient::receive(double timeoutSeconds, size_t limit, std::vector<uint8_t>& reply, size_t& length,
                            std::string& error) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        // Checked on every pass: a stop signal makes ppoll return with EINTR, and this check then
        // ends the wait.
        if (stopSignalled()) {
            error = "interrupted";
            return false;
        }
        const int left = millisecondsUntil(deadline);
        if (left <= 0)
            break;
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = pollForStop(&waiting, 1, left);
        // EINTR falls through to the continue below, back to the stop check.
        if (ready < 0 && errno != EINTR) {
            error = std::string("waiting for the reply failed: ") + std::strerror(errno);
            return false;
        }
        if (ready <= 0)
            continue;
        // The buffer is refilled to `limit` on every attempt, because an earlier resize may have
        // shrunk it.
        reply.assign(limit, 0);
        iovec data{reply.data(), reply.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_TRUNC gives the datagram's full length even when it is longer
        // than the buffer.
        const ssize_t received = recvmsg(fd_, &message, MSG_TRUNC | MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            error = std::string("receiving the reply failed: ") + std::strerror(errno);
            return false;
        }
        lastSender_ = senderOf(message);
        length = static_cast<size_t>(received);
        // For a 500-byte datagram and a limit of 800, `length` is 500 and so is `reply`; for a
        // 900-byte one, `length` stays 900 while `reply` holds 800.
        reply.resize(length < limit ? length : limit);
        return true;
    }
    error = "kestroved did not answer within " + secondsText(timeoutSeconds) + " (control socket " +
            serverSocketPath() + ")";
    return false;
}

bool ControlClient::fetchSummary(double timeoutSeconds, UsageSummary& summary, std::string& error) {
    std::vector<uint8_t> reply;
    size_t length = 0;
    // Room for more than a summary, so that an oversized reply is seen as such.
    if (!send(CMD_GET_SUMMARY, timeoutSeconds, error) ||
        !receive(timeoutSeconds, 2 * sizeof(UsageSummary), reply, length, error))
        return false;
    // A 401-byte reply shows up here as 401 because the buffer allows up to twice the record size.
    if (length != sizeof(UsageSummary)) {
        error = "the reply is " + std::to_string(length) + " bytes long, not " + std::to_string(sizeof(UsageSummary));
        return false;
    }
    std::memcpy(&summary, reply.data(), sizeof summary);
    // Both size and version must match, so a record of another layout is refused, not misread.
    if (summary.recordSize != SUMMARY_RECORD_SIZE || summary.version != SUMMARY_VERSION) {
        error = "the reply is not a summary record: record size " + std::to_string(summary.recordSize) + ", version " +
                std::to_string(summary.version);
        return false;
    }
    return true;
}

void ControlClient::discardQueued() {
    char byte;
    // Each recv takes one datagram (a datagram socket drops the rest of it) and the loop ends once
    // the queue is empty and recv fails.
    while (recv(fd_, &byte, sizeof byte, MSG_DONTWAIT) >= 0) {
    }
}

// Uses client number 0 and no bound name; the socket is closed right away, and an absent daemon
// shows only through `error`.
bool sendWithoutReply(uint16_t command, double timeoutSeconds, std::string& error) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    int sendError = 0;
    const bool sent = sendRequest(fd, 0, command, timeoutSeconds, error, sendError);
    ::close(fd);
    return sent;
}
