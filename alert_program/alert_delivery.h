// The ways an alert goes besides the desktop, so that it reaches someone on
// a machine without one: an entry in the system journal, the executables of
// the hook folder, and a record of where it went that `kestrovectl status`
// reads. No GLib here: these run before the notification is shown.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the alert says: a limit reached, or the early warning at a share of
// it. `category` is the name people use ("wifi", "cellular"), empty when
// the program could not learn which limit was reached.
enum class AlertEvent { limit, warning };

struct AlertFacts {
    AlertEvent event = AlertEvent::limit;
    std::string category;
    uint64_t used = 0;
    uint64_t limit = 0;
    int percent = 0;  // the early warning's share of the limit
};

// The places the alert program writes to and reads from. Each is a fixed
// path of the system, below the folder that KESTROVE_TEST_ROOT names when a
// test sets it.
struct DeliveryPaths {
    std::string hookFolder;     // /etc/kestrove/alert.d
    std::string journalSocket;  // the journal's native socket
    std::string syslogSocket;   // /dev/log, when the journal cannot be reached
    std::string limitRecord;    // the last limit alert's record, in the bundle
    std::string controlSocket;  // the daemon's control socket
    std::string clientPrefix;   // the reply sockets' prefix
};
DeliveryPaths deliveryPaths();

// The one line that says it: "kestrove: cellular limit reached: 5.0 GiB of
// 5.0 GiB used", "kestrove: 80 % of the cellular limit used: ...".
std::string alertLine(const AlertFacts& facts);

// Writes the alert to the journal as a warning with the category, usage and
// limit as fields of their own; syslog's socket when the journal cannot be
// reached. "journal", "syslog", or "" when neither took it.
std::string writeToJournal(const DeliveryPaths& paths, const AlertFacts& facts);

// One hook that ran: its name and how it ended ("exit 0", "exit 3",
// "signal 9", "killed after 30 s").
struct HookRun {
    std::string name;
    std::string ending;
};

struct HookReport {
    std::vector<HookRun> runs;
    // Why no hook ran at all, when that was decided for the folder ("folder
    // writable by others"); empty otherwise, also when the folder is missing.
    std::string refused;
};

// Runs the hook folder's executables as run-parts would pick them: names of
// letters, digits, '_' and '-' only, regular executable files, in byte
// order, one after the other, each with the facts in its environment
// (KESTROVE_EVENT, KESTROVE_CATEGORY, KESTROVE_USED, KESTROVE_LIMIT,
// KESTROVE_PERCENT, KESTROVE_MESSAGE) and killed, with everything it
// started, after `timeLimitSeconds`. As root, only a folder owned by root
// that neither its group nor others may write is used, and in it only files
// of the same kind.
HookReport runHooks(const std::string& folder, const AlertFacts& facts, int timeLimitSeconds);

// The time limit of one hook: 30 s, or KESTROVE_HOOK_SECONDS in a test.
int hookTimeLimit();

// Where the alert went, as `kestrovectl status` shows it: a text file of
// "key value" lines, replaced whole. `desktop` says what the desktop did
// ("shown in 2 sessions", "no session").
struct DeliveryRecord {
    AlertFacts facts;
    int64_t time = 0;
    std::string desktop;
    std::string journal;
    HookReport hooks;
};
bool writeDeliveryRecord(const std::string& path, const DeliveryRecord& record);
