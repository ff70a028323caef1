/*
 * Carries an alert beyond the desktop by three routes. The first is a datagram to the journal's
 * native socket, or a syslog line when that send fails. The second is the hook folder's
 * executables: each is forked into its own process group with the alert's facts as its whole
 * environment and waited on with a time limit. The third is a "key value" record of what happened.
 * deliveryPaths moves every fixed path under KESTROVE_TEST_ROOT when that is set and non-empty,
 * and alertLine gives the text that the journal, syslog and each hook's KESTROVE_MESSAGE share.
 */
#include "alert_delivery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/descriptor.h"

namespace {

// Seconds a hook may run when KESTROVE_HOOK_SECONDS is unset or outside 1 to 86399.
constexpr int DEFAULT_HOOK_SECONDS = 30;

// Plain concatenation: root "/tmp/t" and "/dev/log" give "/tmp/t/dev/log"; an unset or empty
// variable leaves the path unchanged.
std::string belowTestRoot(const char* path) {
    const char* root = std::getenv("KESTROVE_TEST_ROOT");
    return root == nullptr || *root == '\0' ? std::string(path) : std::string(root) + path;
}

// Binary units, as kestrovectl shows sizes: "512 B", "4.0 GiB".
std::string sizeText(uint64_t bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    auto value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides until below 1024 or at the last unit: 4294967296 bytes end at 4.0 with unit 3 (GiB),
    // and no uint64_t value gets past EiB.
    while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // Below 1024 the exact integer is printed without a fraction: 512 gives "512 B", while 1536
    // gives "1.5 KiB".
    if (unit == 0)
        static_cast<void>(std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes));
    else
        static_cast<void>(std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]));
    return text;
}

const char* eventName(AlertEvent event) {
    return event == AlertEvent::warning ? "warning" : "limit";
}

bool sendDatagram(const std::string& path, const std::string& payload) {
    sockaddr_un address{};
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    // True only when the whole payload went out in this one datagram; MSG_NOSIGNAL keeps a failed
    // send from raising SIGPIPE.
    return sendto(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(payload.size());
}

// A field's value on one line: the journal's plain form ends a field at the
// line's end.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Empty names are refused, and so is any other character, '.' included, so ".", "..", "notify.sh"
// and "notify~" are skipped.
bool nameRunPartsTakes(const char* name) {
    if (*name == '\0')
        return false;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool fits =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        if (!fits)
            return false;
    }
    return true;
}

bool writableByOthers(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// As root, a file another user may change would run that user's code as root.
bool trustedAsRoot(const struct stat& status) {
    return status.st_uid == 0 && !writableByOthers(status);
}

// Empty when the folder cannot be opened.
std::vector<std::string> hookNames(const std::string& folder, bool asRoot) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return names;
    while (const dirent* entry = readdir(listing)) {
        if (!nameRunPartsTakes(entry->d_name))
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat status {};
        // stat follows symbolic links, so a link to a regular file qualifies and the checks apply
        // to its target; access tests execute permission for this process.
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
            continue;
        if (asRoot && !trustedAsRoot(status))
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(listing);
    // std::string ordering is byte order, so "10-x" runs before "9-y".
    std::sort(names.begin(), names.end());
    return names;
}

// This is the hook's entire environment, with a fixed PATH; KESTROVE_PERCENT is present for a
// limit alert too, from the facts' percent.
std::vector<std::string> hookEnvironment(const AlertFacts& facts) {
    return {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string("KESTROVE_EVENT=") + eventName(facts.event),
        "KESTROVE_CATEGORY=" + facts.category,
        "KESTROVE_USED=" + std::to_string(facts.used),
        "KESTROVE_LIMIT=" + std::to_string(facts.limit),
        "KESTROVE_PERCENT=" + std::to_string(facts.percent),
        "KESTROVE_MESSAGE=" + oneLine(alertLine(facts)),
    };
}

// The hook runs in a process group of its own, so that a time limit ends
// whatever it started as well; its input and output are /dev/null, since
// nobody reads them.
pid_t startHook(const std::string& path, const std::vector<std::string>& environment) {
    // The envp array is built before fork, so the child only makes system calls until execve.
    std::vector<char*> pointers;
    pointers.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(nullptr);
    const pid_t child = fork();
    // The parent gets the pid, or -1 when fork failed, which runHooks reports as "not started".
    if (child != 0)
        return child;
    // A group whose id is the child's pid lets awaitHook kill the hook and its descendants
    // together as -child.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve, so any signals blocked in this process are unblocked for
    // the hook.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, pointers.data());
    // Reached only when execve failed; the hook then reports "exit 127".
    _exit(127);
}

std::string endingOf(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// Waits for the hook until the time limit, looking every 10 ms: a hook is
// a rare, short event, and this keeps the wait free of signals.
std::string awaitHook(pid_t child, int timeLimitSeconds) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Example: 30 s gives 30,000,000,000 ns, computed in int64_t so it cannot overflow int.
    const int64_t limitNs = int64_t{timeLimitSeconds} * 1'000'000'000;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return endingOf(status);
        // EINTR is retried on the next pass; any other error means the child can no longer be
        // waited for.
        if (ended < 0 && errno != EINTR)
            return "lost";
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec) >= limitNs)
            break;
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    // The group kill reaches everything the hook started; the second kill reaches the child even
    // if it was killed before its setpgid made the group.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    // A blocking wait reaps the killed child so no zombie remains, retrying when a signal
    // interrupts it.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return "killed after " + std::to_string(timeLimitSeconds) + " s";
}

}  // namespace

DeliveryPaths deliveryPaths() {
    DeliveryPaths paths;
    paths.hookFolder = belowTestRoot("/etc/kestrove/alert.d");
    paths.journalSocket = belowTestRoot("/run/systemd/journal/socket");
    paths.syslogSocket = belowTestRoot("/dev/log");
    paths.limitRecord = belowTestRoot("/Applications/Kestrove.app/last-alert");
    paths.controlSocket = belowTestRoot("/Applications/Kestrove.app/.kvskt.srv");
    paths.clientPrefix = belowTestRoot("/tmp/.kvsktcl.");
    return paths;
}

std::string alertLine(const AlertFacts& facts) {
    const std::string figures = sizeText(facts.used) + " of " + sizeText(facts.limit) + " used";
    // Without a category the line carries no figures. Example warning: cellular, 80, 4294967296 of
    // 5368709120 bytes gives "kestrove: 80 % of the cellular limit used (4.0 GiB of 5.0 GiB
    // used)".
    if (facts.category.empty())
        return "kestrove: a monthly data limit was reached";
    if (facts.event == AlertEvent::warning)
        return "kestrove: " + std::to_string(facts.percent) + " % of the " + facts.category + " limit used (" +
               figures + ")";
    return "kestrove: " + facts.category + " limit reached (" + figures + ")";
}

std::string writeToJournal(const DeliveryPaths& paths, const AlertFacts& facts) {
    const std::string message = oneLine(alertLine(facts));
    // The journal's native form: one FIELD=value per line. 4 is a warning.
    std::string entry = "MESSAGE=" + message + "\nPRIORITY=4\nSYSLOG_IDENTIFIER=kestrove-alert\n";
    entry += std::string("KESTROVE_EVENT=") + eventName(facts.event) + "\n";
    // Usage fields go into the entry only with a known category.
    if (!facts.category.empty()) {
        entry += "KESTROVE_CATEGORY=" + facts.category + "\n";
        entry += "KESTROVE_USED=" + std::to_string(facts.used) + "\n";
        entry += "KESTROVE_LIMIT=" + std::to_string(facts.limit) + "\n";
    }
    // Syslog is tried only when the journal's send failed.
    if (sendDatagram(paths.journalSocket, entry))
        return "journal";
    // Facility user (1), severity warning (4): <12>.
    const std::string line = "<12>kestrove-alert[" + std::to_string(getpid()) + "]: " + message;
    if (sendDatagram(paths.syslogSocket, line))
        return "syslog";
    // writeDeliveryRecord shows this empty result as "not written".
    return "";
}

int hookTimeLimit() {
    const char* given = std::getenv("KESTROVE_HOOK_SECONDS");
    // The end pointer is ignored, so a leading number counts: "45s" gives 45, and "abc" gives 0
    // and thus the default.
    const long seconds = given == nullptr ? 0 : std::strtol(given, nullptr, 10);
    return seconds > 0 && seconds < 86400 ? static_cast<int>(seconds) : DEFAULT_HOOK_SECONDS;
}

HookReport runHooks(const std::string& folder, const AlertFacts& facts, int timeLimitSeconds) {
    HookReport report;
    const bool asRoot = geteuid() == 0;
    struct stat status {};
    // A missing folder or a non-directory gives an empty report with no refusal.
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return report;
    if (asRoot && !trustedAsRoot(status)) {
        // Ownership is checked first, so a folder that another user owns and that is also writable
        // reports the owner.
        report.refused = status.st_uid != 0 ? "folder not owned by root" : "folder writable by others";
        return report;
    }
    const std::vector<std::string> environment = hookEnvironment(facts);
    for (const std::string& name : hookNames(folder, asRoot)) {
        const pid_t child = startHook(folder + "/" + name, environment);
        // Each hook is awaited before the next starts, so the whole run can last the limit times
        // the number of hooks.
        report.runs.push_back({name, child < 0 ? "not started" : awaitHook(child, timeLimitSeconds)});
    }
    return report;
}

bool writeDeliveryRecord(const std::string& path, const DeliveryRecord& record) {
    std::string text;
    text += std::string("event ") + eventName(record.facts.event) + "\n";
    text += "time " + std::to_string(record.time) + "\n";
    if (!record.facts.category.empty()) {
        text += "category " + record.facts.category + "\n";
        text += "used " + std::to_string(record.facts.used) + "\n";
        text += "limit " + std::to_string(record.facts.limit) + "\n";
    }
    if (record.facts.event == AlertEvent::warning)
        text += "percent " + std::to_string(record.facts.percent) + "\n";
    text += "desktop " + record.desktop + "\n";
    text += "journal " + (record.journal.empty() ? std::string("not written") : record.journal) + "\n";
    for (const HookRun& run : record.hooks.runs)
        text += "hook " + run.name + " " + run.ending + "\n";
    if (!record.hooks.refused.empty())
        text += "hooks-refused " + record.hooks.refused + "\n";

    // Replaced whole: a reader sees the last record or this one.
    const std::string partial = path + ".new";
    // O_TRUNC drops anything an earlier failed run left in the side file.
    const Descriptor fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return false;
    // A single write must take the whole text; a short write counts as failure.
    const bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // rename replaces the target in one step; on any failure the side file is removed and the
    // previous record stays.
    if (!written || rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        return false;
    }
    return true;
}
