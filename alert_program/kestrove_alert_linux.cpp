// kestrove-alert HEADER MESSAGE BUTTON
//
// Shows the daemon's modal alert as a desktop notification, waits for it to
// end and writes the outcome to fd 1 as one word and a newline:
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

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "alert_program.h"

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

const char* showInEverySession(char** argv) {
    std::vector<SessionUser> users;
    if (!activeGraphicalUsers(users))
        return OUTCOME_UNAVAILABLE;
    return showToUsers(users, argv);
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HEADER MESSAGE BUTTON\n", argv[0]);
        return 2;
    }
    // Started again as a session's user through /proc/self/exe, the program
    // would be listed as "exe".
    prctl(PR_SET_NAME, "kestrove-alert");
    // A daemon that ended just before the outcome is written is no reason to die.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    const AlertTexts texts{argv[1], argv[2], argv[3]};
    const char* outcome =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? showOnSessionBus(texts) : showInEverySession(argv);
    if (outcome == nullptr)
        return 1;
    writeOutcome(outcome);
    return 0;
}
