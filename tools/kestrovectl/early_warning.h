// The early warning: once a billing period's use of a limit reaches the
// share that the setting early-warning names (80 % unless set), the alert
// program says so once, in warning mode, through the same ways as the
// limit alert (desktop, journal, hooks). Decided here, outside the daemon,
// each time `kestrovectl metrics --early-warning DIR` runs (every minute
// from kestrove-metrics.timer); DIR keeps which period each category was
// last warned in, so that no period is warned twice, also across reboots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"

// The billing period start each category was last warned in; 0 for never.
struct EarlyWarningState {
    int32_t warnedPeriod[CATEGORY_COUNT] = {};
};

// The state in `path`; never warned when it is missing or unreadable.
EarlyWarningState readEarlyWarningState(const std::string& path);
bool writeEarlyWarningState(const std::string& path, const EarlyWarningState& state, std::string& error);

struct WarningDue {
    int category = 0;
    const char* name = "";  // "wifi", "cellular"
    uint64_t used = 0;
    uint64_t limit = 0;
    int32_t periodStart = 0;
};

// The categories to warn now: a limit set, `percent` not 0, this period's
// use at or above `percent` of the limit but still under it (the limit's
// own alert speaks from there), and not warned in this period yet.
std::vector<WarningDue> warningsDue(const UsageSummary& summary, int percent, const EarlyWarningState& state);

// Records each due warning in the state file first, then starts the alert
// program for it and waits: a program that fails or hangs past its hooks'
// time limits does not bring the warning back. False with `error` set when
// the state cannot be written (then nothing is started).
bool giveEarlyWarnings(const UsageSummary& summary, int percent, const std::string& folder,
                       const std::string& alertProgram, std::string& error);

// The alert program kestrovectl starts: the bundle's, found from where
// kestrovectl itself is installed.
std::string defaultAlertProgram();
