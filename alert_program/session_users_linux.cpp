// The notification for every user at an active graphical session, each
// shown on that user's session bus by a child process that runs as that
// user. A child is this same program started again with the user's bus in
// DBUS_SESSION_BUS_ADDRESS, which is all it needs to show one notification
// there, and it is connected as the daemon connects this program: fd 0 and
// fd 1 one end of a socket pair, its outcome one word and a newline, the end
// of its input the sign to close the notification and leave.

#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "alert_program.h"
#include "platform/descriptor.h"

namespace {

// Longer than any word a child writes: more than this is no outcome.
constexpr size_t MAX_REPLY = 32;

// Everything a child needs, worked out before the fork: GLib runs threads
// in this process by then, so between fork and exec the child may make
// async-signal-safe calls only.
struct Launch {
    uid_t uid = 0;
    gid_t gid = 0;
    bool drop = false;  // becomes the user; false when this process is that user
    std::vector<gid_t> groups;
    std::vector<std::string> environment;
};

struct Child {
    pid_t pid = -1;
    Descriptor channel;
    std::string reply;
    bool ended = false;
};

bool userGroups(const char* name, gid_t gid, std::vector<gid_t>& groups) {
    int count = 32;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        int found = count;
        if (getgrouplist(name, gid, groups.data(), &found) >= 0) {
            groups.resize(static_cast<size_t>(found));
            return true;
        }
        // Too small a list: `found` holds the number needed.
        if (found <= count)
            return false;
        count = found;
    }
}

// The user's own account, groups and a minimal environment: the session bus
// and runtime folder of the user's sessions, and the locale this process
// was given.
bool prepareLaunch(const SessionUser& user, Launch& launch) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int failed = 0;
    while ((failed = getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (failed != 0 || found == nullptr)
        return false;

    launch.uid = user.uid;
    launch.gid = entry.pw_gid;
    launch.drop = user.uid != geteuid();
    if (launch.drop && !userGroups(entry.pw_name, entry.pw_gid, launch.groups))
        return false;

    const std::string busPath = user.runtimePath + "/bus";
    g_autofree char* escaped = g_dbus_address_escape_value(busPath.c_str());
    launch.environment = {
        std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + escaped,
        "XDG_RUNTIME_DIR=" + user.runtimePath,
        std::string("HOME=") + entry.pw_dir,
        std::string("USER=") + entry.pw_name,
        std::string("LOGNAME=") + entry.pw_name,
        "PATH=/usr/bin:/bin",
    };
    if (const char* language = std::getenv("LANG"))
        launch.environment.push_back(std::string("LANG=") + language);
    return true;
}

// The child's side of the fork: becomes the user for good, keeps only its
// end of the channel and the standard error, and starts this program again.
// /proc/self/exe reaches the program even where the user may not search
// the folder that holds it.
[[noreturn]] void execAsUser(const Launch& launch, int channel, char* const argv[], char* const envp[]) {
    if (launch.drop) {
        if (setgroups(launch.groups.size(), launch.groups.data()) != 0 || setgid(launch.gid) != 0 ||
            setuid(launch.uid) != 0)
            _exit(127);
        // No way back to root may remain.
        if (setuid(0) == 0)
            _exit(127);
    }
    if (dup2(channel, STDIN_FILENO) < 0 || dup2(channel, STDOUT_FILENO) < 0 || close_range(3, ~0U, 0) != 0)
        _exit(127);
    execve("/proc/self/exe", argv, envp);
    _exit(127);
}

bool startChild(const Launch& launch, char** argv, Child& child) {
    std::vector<char*> envp;
    for (const std::string& variable : launch.environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    child.channel = Descriptor(ends[0]);
    Descriptor theirs(ends[1]);
    child.pid = fork();
    if (child.pid == 0)
        execAsUser(launch, theirs.get(), argv, envp.data());
    return child.pid > 0;
}

// Reads what the child wrote; false once it has ended (the end of its
// output: only the child holds its end of the channel).
bool readReply(Child& child) {
    char buffer[MAX_REPLY + 1];
    const ssize_t count = read(child.channel.get(), buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (count <= 0)
        return false;
    if (child.reply.size() <= MAX_REPLY)
        child.reply.append(buffer, static_cast<size_t>(count));
    return true;
}

// A child whose output has ended is ending: collected at once, so that a
// long alert leaves no ended child behind.
void collect(Child& child) {
    child.ended = true;
    child.channel.reset();
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// False once the daemon's end of fd 0 has ended.
bool daemonInputOpen() {
    char ignored[64];
    const ssize_t count = read(STDIN_FILENO, ignored, sizeof ignored);
    return count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN));
}

// The first dismissal in any session ends the alert. Otherwise, once every
// child has ended, the alert vanished if any shown notification's service
// left, else it could not be shown. Null when the daemon ends first.
const char* awaitOutcome(std::vector<Child>& children) {
    const std::string dismissed = std::string(OUTCOME_DISMISSED) + "\n";
    const std::string vanished = std::string(OUTCOME_VANISHED) + "\n";
    bool anyVanished = false;
    for (;;) {
        std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
        std::vector<Child*> running;
        for (Child& child : children) {
            if (child.ended)
                continue;
            watched.push_back({child.channel.get(), POLLIN, 0});
            running.push_back(&child);
        }
        if (running.empty())
            return anyVanished ? OUTCOME_VANISHED : OUTCOME_UNAVAILABLE;

        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return OUTCOME_UNAVAILABLE;
        }
        if (watched[0].revents != 0 && !daemonInputOpen())
            return nullptr;
        for (size_t i = 0; i < running.size(); ++i) {
            Child& child = *running[i];
            if (watched[i + 1].revents == 0 || readReply(child))
                continue;
            collect(child);
            if (child.reply == dismissed)
                return OUTCOME_DISMISSED;
            anyVanished = anyVanished || child.reply == vanished;
        }
    }
}

// How long the children have, once their input has ended, to close their
// notifications and leave.
constexpr int CHILD_GRACE_MS = 5000;
constexpr int CHILD_POLL_MS = 20;

// A closed channel ends the child's input: it closes its notification and
// leaves. A child that does not (one still connecting to a user's bus that
// no longer answers) is killed after a grace time, so that the outcome is
// never held up by one session. Every child is collected before this
// program ends.
void endChildren(std::vector<Child>& children) {
    for (Child& child : children)
        child.channel.reset();
    for (int waited = 0;; waited += CHILD_POLL_MS) {
        bool running = false;
        for (Child& child : children) {
            if (child.ended)
                continue;
            const pid_t ended = waitpid(child.pid, nullptr, WNOHANG);
            child.ended = ended == child.pid || (ended < 0 && errno != EINTR);
            running = running || !child.ended;
        }
        if (!running)
            return;
        if (waited >= CHILD_GRACE_MS)
            break;
        poll(nullptr, 0, CHILD_POLL_MS);
    }
    for (Child& child : children) {
        if (child.ended)
            continue;
        kill(child.pid, SIGKILL);
        collect(child);
    }
}

}  // namespace

const char* showToUsers(const std::vector<SessionUser>& users, char** argv) {
    // Only root can become another user: any other process serves the
    // sessions of its own user and skips the rest.
    const uid_t self = geteuid();
    std::vector<Child> children;
    children.reserve(users.size());
    for (const SessionUser& user : users) {
        Launch launch;
        if ((self != 0 && user.uid != self) || !prepareLaunch(user, launch))
            continue;
        Child child;
        if (startChild(launch, argv, child))
            children.push_back(std::move(child));
    }
    if (children.empty())
        return OUTCOME_UNAVAILABLE;

    const char* outcome = awaitOutcome(children);
    endChildren(children);
    return outcome;
}
