// The alert program's parts: the notification on one session bus, the
// sessions that logind knows, and the fan-out to every session's user.

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The outcome words the daemon reads, one per line.
constexpr const char* OUTCOME_DISMISSED = "dismissed";
constexpr const char* OUTCOME_VANISHED = "vanished";
constexpr const char* OUTCOME_UNAVAILABLE = "unavailable";

// The first argument of this program as each session's user starts it
// again: show the notification, nothing else.
constexpr const char* SHOW_ONLY_OPTION = "--show";

struct AlertTexts {
    const char* header;
    const char* message;
    const char* button;
};

// session_bus_alert_linux.cpp

// Shows the notification on the session bus that DBUS_SESSION_BUS_ADDRESS
// names and, when `wait`, runs until it ends: the outcome word, or null when
// fd 0 ended first (the notification is closed then). Without `wait` it
// returns once the notification is shown: "dismissed" then stands for
// shown, and "unavailable" as ever for not shown.
const char* showOnSessionBus(const AlertTexts& texts, bool wait);

// logind_sessions_linux.cpp

// A user with at least one active graphical session, and the folder of that
// user's session bus.
struct SessionUser {
    uid_t uid;
    std::string runtimePath;
};

// The users of logind's active graphical user sessions, each once, in the
// order of their first session. False when logind cannot be asked (no
// system bus, no logind).
bool activeGraphicalUsers(std::vector<SessionUser>& users);

// session_users_linux.cpp

// Shows the notification on every user's session bus, each from a child
// process that runs as that user, and combines their outcomes: the outcome
// word, or null when fd 0 ended first.
const char* showToUsers(const std::vector<SessionUser>& users, char** argv);
