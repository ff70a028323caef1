// kestrove-alert HEADER MESSAGE BUTTON
// kestrove-alert --warning RECORD CATEGORY USED LIMIT PERCENT
//
// The first form is the daemon's limit alert. Before anything is shown, it
// asks the daemon which limit was reached, writes that to the system
// journal and runs the hook folder's executables (alert_delivery.h), so
// that the alert reaches someone on a machine without a desktop, and
// records where it went in the bundle's "last-alert". Then it shows the
// alert as a desktop notification, waits for it to end and writes the
// outcome to fd 1 as one word and a newline:
//   dismissed    the notification was closed or its button pressed
//   vanished     the notification service left the bus while it was shown
//   unavailable  no session bus or no notification service to show it
// The daemon started this program and holds the other end of fd 0: when that
// input ends, the daemon has ended, and the notification is closed without an
// outcome. The notification library and GLib live only in this process.
//
// Where the notification appears:
// - DBUS_SESSION_BUS_ADDRESS set (a daemon run inside a desktop session or a
//   test's sandbox): on that bus alone.
// - Not set (the daemon as a system service): in every active graphical
//   session that logind knows, once per user, on that user's session bus and
//   as that user (session_users_linux.cpp). The first dismissal in any
//   session closes the others.
//
// The second form is the early warning that `kestrovectl metrics` decides
// on: the same journal entry and hooks, the record at RECORD, and a
// notification on DBUS_SESSION_BUS_ADDRESS's bus, if one is named, that it
// does not wait for. It writes nothing to fd 1 and exits 0 once the record
// is written.

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alert_delivery.h"
#include "alert_program.h"
#include "limit_reached.h"

namespace {

void writeOutcome(const char* outcome) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%s\n", outcome);
    size_t written = 0;
    while (written < static_cast<size_t>(length)) {
        const ssize_t count = write(STDOUT_FILENO, line + written, static_cast<size_t>(length) - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        written += static_cast<size_t>(count);
    }
}

// Where the notification goes: the named session bus, or every user with
// an active graphical session. `users` stays empty for the named bus.
struct DesktopTarget {
    bool sessionBus = false;
    bool logindAnswered = false;
    std::vector<SessionUser> users;
};

DesktopTarget desktopTarget() {
    DesktopTarget target;
    target.sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    if (!target.sessionBus)
        target.logindAnswered = activeGraphicalUsers(target.users);
    return target;
}

std::string sessionsText(size_t count) {
    return "shown in " + std::to_string(count) + (count == 1 ? " session" : " sessions");
}

std::string desktopPlanned(const DesktopTarget& target) {
    if (target.sessionBus)
        return "shown on the session bus";
    if (!target.logindAnswered)
        return "no session (logind not reached)";
    if (target.users.empty())
        return "no session";
    return sessionsText(target.users.size());
}

std::string desktopEnded(const DesktopTarget& target, const char* outcome) {
    if (outcome == nullptr)
        return desktopPlanned(target) + ", closed when the daemon ended";
    if (outcome == OUTCOME_UNAVAILABLE)
        return target.users.empty() && !target.sessionBus ? desktopPlanned(target) : "no notification service";
    return desktopPlanned(target) + ", " + outcome;
}

DeliveryRecord deliverBesideDesktop(const DeliveryPaths& paths, const AlertFacts& facts) {
    DeliveryRecord record;
    record.facts = facts;
    record.time = std::time(nullptr);
    record.journal = writeToJournal(paths, facts);
    record.hooks = runHooks(paths.hookFolder, facts, hookTimeLimit());
    return record;
}

int runLimitAlert(char** argv) {
    const DeliveryPaths paths = deliveryPaths();
    UsageSummary summary{};
    AlertFacts facts;
    if (fetchDaemonSummary(paths, summary))
        facts = limitReached(summary, recordedCategory(paths.limitRecord));
    DesktopTarget target = desktopTarget();
    DeliveryRecord record = deliverBesideDesktop(paths, facts);
    record.desktop = desktopPlanned(target);
    static_cast<void>(writeDeliveryRecord(paths.limitRecord, record));

    const AlertTexts texts{argv[1], argv[2], argv[3]};
    const char* outcome = OUTCOME_UNAVAILABLE;
    if (target.sessionBus) {
        outcome = showOnSessionBus(texts, true);
    } else if (!target.users.empty()) {
        // Each session's copy of this program only shows the notification.
        char* showArgv[] = {argv[0], const_cast<char*>(SHOW_ONLY_OPTION), argv[1], argv[2], argv[3], nullptr};
        outcome = showToUsers(target.users, showArgv);
    }
    record.desktop = desktopEnded(target, outcome);
    static_cast<void>(writeDeliveryRecord(paths.limitRecord, record));
    if (outcome == nullptr)
        return 1;
    writeOutcome(outcome);
    return 0;
}

bool readCount(const char* text, uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *text != '-';
}

int runWarning(char** argv) {
    AlertFacts facts;
    facts.event = AlertEvent::warning;
    facts.category = argv[3];
    uint64_t percent = 0;
    if (!readCount(argv[4], facts.used) || !readCount(argv[5], facts.limit) || !readCount(argv[6], percent) ||
        percent > 100) {
        std::fprintf(stderr, "kestrove-alert: USED, LIMIT and PERCENT are whole numbers\n");
        return 2;
    }
    facts.percent = static_cast<int>(percent);
    const DeliveryPaths paths = deliveryPaths();
    DeliveryRecord record = deliverBesideDesktop(paths, facts);
    record.desktop = "no session bus";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
        const std::string message = alertLine(facts);
        const AlertTexts texts{"Data warning", message.c_str(), "OK"};
        const char* outcome = showOnSessionBus(texts, false);
        record.desktop = outcome == OUTCOME_UNAVAILABLE ? "no notification service" : "shown on the session bus";
    }
    if (!writeDeliveryRecord(argv[2], record)) {
        std::fprintf(stderr, "kestrove-alert: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// GLib synchronises its own threads (the D-Bus worker and the main loop)
// with futexes that ThreadSanitizer does not see, so the library's own
// accesses from those threads look like races. This program touches its
// own state from the main thread only: the checks stay on for its code.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libnotify.so.4\n";
}
#endif

int main(int argc, char** argv) {
    // Started again as a session's user through /proc/self/exe, the program
    // would be listed as "exe".
    prctl(PR_SET_NAME, "kestrove-alert");
    // A daemon that ended just before the outcome is written is no reason to die.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    if (argc == 7 && std::strcmp(argv[1], "--warning") == 0)
        return runWarning(argv);
    if (argc == 5 && std::strcmp(argv[1], SHOW_ONLY_OPTION) == 0) {
        const char* outcome = showOnSessionBus(AlertTexts{argv[2], argv[3], argv[4]}, true);
        if (outcome == nullptr)
            return 1;
        writeOutcome(outcome);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s HEADER MESSAGE BUTTON\n       %s --warning RECORD CATEGORY USED LIMIT PERCENT\n",
                     argv[0], argv[0]);
        return 2;
    }
    return runLimitAlert(argv);
}
