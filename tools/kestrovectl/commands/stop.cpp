// stop: the daemon stops, and the command returns once its process has
// ended, so that its usage log and summary cache are complete. It then
// says whether systemd starts the daemon again, and when.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "common/control_protocol.h"
#include "control_client.h"
#include "platform/platform.h"
#include "service_restart.h"

namespace {

bool pathExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Whether some process holds the daemon's instance lock. Takes a shared lock
// for a moment to find out; a folder that cannot be opened holds none.
bool instanceLockHeld() {
    const int fd = open(platform::hostPath(INSTANCE_LOCK_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Where the daemon's process cannot be seen: it has ended once its socket
// is gone and its instance lock is free.
bool waitForSocketAndLock(double timeoutSeconds, std::string& error) {
    const std::string path = serverSocketPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (pathExists(path) || instanceLockHeld()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = pathExists(path) ? "stop sent, but the control socket " + path + " is still there"
                                     : "stop sent, but the daemon still holds its instance lock";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool waitForExit(int pidfd, pid_t pid, double timeoutSeconds, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd waiting{pidfd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error = std::string("waiting for the daemon's end failed: ") + std::strerror(errno);
            return false;
        }
        error = "stop sent, but kestroved (process " + std::to_string(pid) + ") is still running";
        return false;
    }
}

// A descriptor that stands for the process `pid`, -1 when none can be had.
// The raw system call: some point releases of Debian 12's C library declare
// pidfd_open without C linkage, and a program calling it then fails to link.
int openPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

int runStop(const Invocation& invocation) {
    const double timeout = invocation.options.timeoutSeconds;
    // The kernel vouches for the process that sends a reply: it is the one
    // to wait for, held by a pidfd so that its number cannot be reused
    // under us.
    ControlClient client;
    UsageSummary summary;
    std::string error;
    if (!client.open(error) || !client.fetchSummary(timeout, summary, error))
        return fail(error);
    const pid_t pid = client.lastSender();
    const int pidfd = pid > 0 ? openPidfd(pid) : -1;
    // The process's control group can only be read while it runs.
    const std::optional<std::string> unit = pidfd >= 0 ? serviceUnitOfProcess(pid) : std::nullopt;
    const bool sent = client.send(CMD_STOP, timeout, error);
    bool ended = false;
    if (sent)
        ended = pidfd >= 0 ? waitForExit(pidfd, pid, timeout, error) : waitForSocketAndLock(timeout, error);
    if (pidfd >= 0)
        close(pidfd);
    if (!ended)
        return fail(error);
    if (pidfd >= 0)
        std::printf("kestroved stopped: process %d has ended\n", static_cast<int>(pid));
    else
        std::printf("kestroved stopped: its socket is gone and its instance lock free\n");
    std::printf("%s\n", outlookLine(serviceOutlook(unit, timeout)).c_str());
    return EXIT_OK;
}

}  // namespace

const Command STOP_COMMAND = {
    .name = "stop",
    .synopsis = "",
    .summary = "stop the daemon and wait until it has ended",
    .help = "Asks the daemon to stop and returns once its process has ended, so that its\n"
            "usage log and summary cache are complete. Then says whether systemd starts it\n"
            "again, and when, or it stays stopped: the package's service restarts it after\n"
            "5 s, and only \"systemctl stop kestroved\" stops the service for good.\n",
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runStop,
};
