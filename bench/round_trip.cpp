// A CMD_GET_SUMMARY round trip through the running daemon against the least
// that such a round trip can cost: a datagram ping-pong between two Unix
// sockets in two processes, where the responder reads the interface list
// once (the default netlink source) before it answers with 400 bytes.
//
// The daemon runs in a child process below a temporary phone root with the
// real interface source; the baseline responder runs in a second child.
// Both wait at the same time and the client alternates between them, so
// that both see the same machine. Where two processors are allowed, both
// servers share one and the client has another: a wake-up then costs the
// same for either server, whichever processor the scheduler would pick.
//
//   bench_round_trip [--iterations N] [--no-pin]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "bench_support.h"
#include "common/control_protocol.h"
#include "daemon/daemon.h"
#include "platform/interface_sources.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t CLIENT_NUMBER = 0x0001;
constexpr size_t REPLY_SIZE = SUMMARY_RECORD_SIZE;

int boundSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = bench::addressOf(path);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

void ignoreEntry(const platform::InterfaceEntry&, void*) {}

// The baseline: receive 4 bytes, read the interface list, send 400 bytes to
// a fixed address. Ends on CMD_STOP.
[[noreturn]] void respond(int fd, const std::string& replyPath) {
    platform::closeNetlinkSource();  // never share the parent's socket
    const sockaddr_un reply = bench::addressOf(replyPath);
    unsigned char answer[REPLY_SIZE] = {};
    for (;;) {
        ControlRequest request{};
        const ssize_t received = recv(fd, &request, sizeof request, 0);
        if (received < 0 && errno != EINTR)
            _exit(1);
        if (received != static_cast<ssize_t>(sizeof request))
            continue;
        if (request.command == CMD_STOP)
            _exit(0);
        platform::readInterfaces(ignoreEntry, nullptr);
        sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&reply), sizeof reply);
    }
}

bool send(int fd, const sockaddr_un& to, uint16_t command) {
    const ControlRequest request{CLIENT_NUMBER, command};
    return sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof request);
}

// One request and its reply; the time it took, or -1 when it failed.
int64_t roundTrip(int client, const sockaddr_un& to) {
    unsigned char reply[REPLY_SIZE + 64];
    const int64_t start = bench::nowNs();
    if (!send(client, to, CMD_GET_SUMMARY))
        return -1;
    const ssize_t received = recv(client, reply, sizeof reply, 0);
    const int64_t took = bench::nowNs() - start;
    if (received != static_cast<ssize_t>(REPLY_SIZE))
        return -1;
    return took;
}

// The last two processors this process may run on, or false when it may
// run on fewer than two.
bool pickProcessors(int& client, int& servers) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return false;
    int found = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            (found++ == 0 ? servers : client) = cpu;
    }
    return true;
}

void pinTo(int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    sched_setaffinity(0, sizeof only, &only);
}

bool waitForPath(const std::string& path, pid_t child, int seconds) {
    const int64_t deadline = bench::nowNs() + int64_t{seconds} * 1'000'000'000;
    while (bench::nowNs() < deadline) {
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            return true;
        if (waitpid(child, nullptr, WNOHANG) == child)
            return false;
        usleep(10'000);
    }
    return false;
}

// Waits for a child to end; kills it after the deadline.
void reap(pid_t child, int seconds) {
    const int64_t deadline = bench::nowNs() + int64_t{seconds} * 1'000'000'000;
    while (bench::nowNs() < deadline) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(10'000);
    }
    std::fprintf(stderr, "child %d did not stop; killing it\n", static_cast<int>(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::parseOptions(argc, argv, 5000, true);
    const long iterations = options.iterations;
    int clientCpu = -1;
    int serverCpu = -1;
    const bool pinned = options.pin && pickProcessors(clientCpu, serverCpu);
    if (pinned)
        pinTo(serverCpu);  // inherited by both servers
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    bench::PhoneRoot root;
    const std::string serverPath = root.host(SERVER_SOCKET_PATH);
    const std::string replyPath = root.host(clientSocketPath(CLIENT_NUMBER).text);
    const std::string pongPath = root.path() + "/pong";

    const int client = boundSocket(replyPath);
    const timeval patience{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    const pid_t daemon = fork();
    if (daemon == 0) {
        close(client);
        // The daemon's own output (a new log: "rebuild failed!") is not the
        // benchmark's.
        const int out = open((root.path() + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        platform::closeNetlinkSource();
        platform::setHostRoot(root.path());
        _exit(runDaemon());
    }
    const int pong = boundSocket(pongPath);
    const pid_t responder = fork();
    if (responder == 0) {
        close(client);
        respond(pong, replyPath);
    }
    close(pong);
    if (pinned)
        pinTo(clientCpu);
    if (daemon < 0 || responder < 0) {
        std::perror("fork");
        return 1;
    }

    int status = 0;
    if (!waitForPath(serverPath, daemon, 30)) {
        std::printf("round trip: the daemon did not bind %s\n", serverPath.c_str());
        status = 1;
    }

    const sockaddr_un toDaemon = bench::addressOf(serverPath);
    const sockaddr_un toResponder = bench::addressOf(pongPath);
    std::vector<int64_t> viaDaemon;
    std::vector<int64_t> viaBaseline;
    viaDaemon.reserve(static_cast<size_t>(iterations));
    viaBaseline.reserve(static_cast<size_t>(iterations));
    const long warmUp = iterations / 20 + 10;
    for (long i = -warmUp; status == 0 && i < iterations; ++i) {
        for (int turn = 0; turn < 2 && status == 0; ++turn) {
            const bool daemonTurn = (turn == 0) == (i % 2 == 0);
            const int64_t took = roundTrip(client, daemonTurn ? toDaemon : toResponder);
            if (took < 0) {
                std::printf("round trip: no %zu-byte reply from the %s\n", REPLY_SIZE,
                            daemonTurn ? "daemon" : "baseline responder");
                status = 1;
            } else if (i >= 0) {
                (daemonTurn ? viaDaemon : viaBaseline).push_back(took);
            }
        }
    }

    send(client, toDaemon, CMD_STOP);
    send(client, toResponder, CMD_STOP);
    reap(daemon, 60);
    reap(responder, 10);
    close(client);
    if (status != 0)
        return status;

    std::printf("round trip: daemon below %s, netlink interface source\n", root.path().c_str());
    if (pinned)
        std::printf("  client on processor %d, daemon and baseline responder on processor %d\n", clientCpu, serverCpu);
    else
        std::printf("  processes not pinned\n");
    bench::printTimes("bare ping-pong + interface read", viaBaseline);
    bench::printTimes("CMD_GET_SUMMARY round trip", viaDaemon);
    std::printf("  %-34s %.2f us\n", "daemon's extra work (median diff)",
                bench::medianUs(viaDaemon) - bench::medianUs(viaBaseline));
    bench::printRatio("daemon / baseline", bench::medianUs(viaDaemon) / bench::medianUs(viaBaseline), 1.15);
    return 0;
}
