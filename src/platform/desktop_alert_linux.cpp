// The modal alert on the desktop. The notification library brings GLib and
// GIO, several times the idle daemon's whole resident size, so the alert is
// shown by a small program in the bundle that this thread starts and waits
// for. The program's fd 0 and fd 1 are one end of a socket pair: it writes
// its outcome as one word and a newline, and it takes the end of its input
// (this process has ended) as the sign to close the notification and leave.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/overrides.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

// Longer than any word the program writes: more than this is no outcome.
constexpr size_t MAX_REPLY = 32;

// The program runs in a fresh signal state: the daemon blocks and ignores
// signals of its own, and a mask or an ignored disposition survives exec.
class SpawnAttributes {
public:
    SpawnAttributes() { ready_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ready_)
            posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool resetSignals() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ready_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ready_ = false;
};

// The program's fd 0 and fd 1 are its end of the channel, fd 2 stays this
// process's standard error, and nothing else of this process reaches it.
class SpawnActions {
public:
    SpawnActions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ready_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool connect(int channel) {
        return ready_ && posix_spawn_file_actions_adddup2(&actions_, channel, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, channel, 1) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

// Everything the program writes until it ends, up to one byte more than
// MAX_REPLY (enough to tell that it was too long).
std::string readReply(int fd) {
    std::string reply;
    char buffer[MAX_REPLY + 1];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return reply;
        if (reply.size() <= MAX_REPLY)
            reply.append(buffer, static_cast<size_t>(count));
    }
}

// Collects the ended program, unless this process lets the system collect
// its children (the daemon does): waiting would then block until every child
// has ended, and the exit status is never needed.
void reap(pid_t child) {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0)
        return;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0)
        return;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

AlertOutcome outcomeOf(std::string_view reply) {
    if (reply == "dismissed\n")
        return AlertOutcome::dismissed;
    if (reply == "vanished\n")
        return AlertOutcome::vanished;
    if (reply == "unavailable\n")
        return AlertOutcome::unavailable;
    return AlertOutcome::failed;
}

}  // namespace

AlertOutcome displayAlert(const AlertTexts& texts) {
    if (overrides().alert)
        return overrides().alert(texts);

    const std::string folder = bundleFolder();
    if (folder.empty())
        return AlertOutcome::failed;
    const std::string program = folder + "/" + ALERT_PROGRAM_NAME;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return AlertOutcome::failed;
    Descriptor ours(ends[0]);
    Descriptor theirs(ends[1]);

    SpawnAttributes attributes;
    SpawnActions actions;
    if (!attributes.resetSignals() || !actions.connect(theirs.get()))
        return AlertOutcome::failed;

    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(texts.header.c_str()),
                          const_cast<char*>(texts.message.c_str()), const_cast<char*>(texts.button.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv, environ);
    // Only the program holds its end from here on, so the reply ends when
    // the program does, however it ends.
    theirs.reset();
    if (spawned != 0)
        return AlertOutcome::failed;

    const std::string reply = readReply(ours.get());
    reap(child);
    return outcomeOf(reply);
}

}  // namespace platform
