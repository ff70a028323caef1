/*
 * Decides and gives the early warning. warningsDue compares each limited category's billing-period
 * use with the set share of its limit, and skips a period the state file already records for that
 * category. giveEarlyWarnings writes the new periods to that file before it starts the alert
 * program once per warning and waits for it. The state file is plain text, one "name periodStart"
 * line per category; readEarlyWarningState reads it, and writeEarlyWarningState replaces it whole
 * through writeFileAtomically.
 */
#include "early_warning.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "alert_record.h"
#include "usage_estimate.h"
#include "written_file.h"

// Passed to posix_spawn so that the alert program inherits this process's environment.
extern char** environ;

namespace {

// Indexed by category: these words name each category in the state file and are passed to the
// alert program.
constexpr const char* STATE_NAMES[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};
constexpr uint64_t WHOLE_SHARE = 100;

// A category's use in the current billing period counts both directions, received plus sent.
uint64_t periodUse(const UsageSummary& summary, int category) {
    return receivedOf(summary.billingPeriod, category) + sentOf(summary.billingPeriod, category);
}

// used x 100 >= limit x percent, exactly and without overflow: the
// limit's hundreds and its rest are scaled apart, the rest's part rounded up.
bool shareReached(uint64_t used, uint64_t limit, int percent) {
    const auto share = static_cast<uint64_t>(percent);
    // For limit 1001 and 80 %: 1001 / 100 x 80 = 800, plus (1 x 80 + 99) / 100 = 1, so the
    // threshold is 801, the ceiling of 800.8; only the remainder below 100 is multiplied whole.
    const uint64_t threshold =
        limit / WHOLE_SHARE * share + (limit % WHOLE_SHARE * share + WHOLE_SHARE - 1) / WHOLE_SHARE;
    return used >= threshold;
}

// Starts arguments[0] by its path (posix_spawn, no PATH search) and waits for it, repeating a wait
// that a signal interrupted; returns the raw wait status, which is 0 for an exit with code 0, or
// -1 with error set when the program cannot start.
int startAndWait(const std::vector<std::string>& arguments, std::string& error) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failed = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (failed != 0) {
        error = "cannot start the alert program " + arguments[0] + ": " + std::strerror(failed);
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

EarlyWarningState readEarlyWarningState(const std::string& path) {
    EarlyWarningState state;
    std::ifstream file(path);
    std::string name;
    int64_t start = 0;
    // Reads name and number pairs until one fails to parse. Unknown names are skipped, a later
    // line for the same name wins, and a missing file reads nothing, so every period stays 0.
    while (file >> name >> start) {
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            if (name == STATE_NAMES[category])
                state.warnedPeriod[category] = static_cast<int32_t>(start);
        }
    }
    return state;
}

bool writeEarlyWarningState(const std::string& path, const EarlyWarningState& state, std::string& error) {
    std::string text;
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        text += std::string(STATE_NAMES[category]) + " " + std::to_string(state.warnedPeriod[category]) + "\n";
    return writeFileAtomically(path, text, error);
}

std::vector<WarningDue> warningsDue(const UsageSummary& summary, int percent, const EarlyWarningState& state) {
    std::vector<WarningDue> due;
    if (percent <= 0)
        return due;
    const int32_t periodStart = billingPeriodAround(summary.sampleTime, summary.billDay).start;
    const std::pair<int, uint64_t> limits[] = {{wifi, summary.wifiMonthlyLimit}, {gprs, summary.gprsMonthlyLimit}};
    for (const auto& [category, limit] : limits) {
        const uint64_t used = periodUse(summary, category);
        // Use at or past the limit is left out here: with limit 1000 and 80 %, a warning is due
        // only for use from 800 to 999.
        if (limit == 0 || used >= limit || !shareReached(used, limit, percent))
            continue;
        // Compared for equality with this period's start, so a warning given in an earlier period
        // does not hold this one back.
        if (state.warnedPeriod[category] == periodStart)
            continue;
        due.push_back({category, STATE_NAMES[category], used, limit, periodStart});
    }
    return due;
}

bool giveEarlyWarnings(const UsageSummary& summary, int percent, const std::string& folder,
                       const std::string& alertProgram, std::string& error) {
    const std::string statePath = folder + "/" + EARLY_WARNING_STATE_NAME;
    EarlyWarningState state = readEarlyWarningState(statePath);
    const std::vector<WarningDue> due = warningsDue(summary, percent, state);
    if (due.empty())
        return true;
    // Recording before starting means a program that fails or hangs does not make the next run
    // warn again; when the write fails, nothing is started.
    for (const WarningDue& warning : due)
        state.warnedPeriod[warning.category] = warning.periodStart;
    if (!writeEarlyWarningState(statePath, state, error))
        return false;
    for (const WarningDue& warning : due) {
        std::string startError;
        const int status =
            startAndWait({alertProgram, "--warning", folder + "/" + EARLY_WARNING_RECORD_NAME, warning.name,
                          std::to_string(warning.used), std::to_string(warning.limit), std::to_string(percent)},
                         startError);
        // Every due warning is still attempted after one fails; error keeps the last failure's
        // message.
        if (status < 0)
            error = startError;
        else if (status != 0)
            error = "the alert program " + alertProgram + " ended with status " + std::to_string(status);
    }
    return error.empty();
}

std::string defaultAlertProgram() {
    char self[4096];
    // readlink does not end the text with a NUL, so only length bytes are used. The program is
    // looked for in this executable's folder, or by bare name when the link cannot be read.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return KESTROVE_ALERT_FROM_BINDIR;
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + KESTROVE_ALERT_FROM_BINDIR;
}
