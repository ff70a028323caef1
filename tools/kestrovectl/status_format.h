// The status view: whether the daemon runs, which links it counts, where
// the billing period stands against the limits, the alert and the usage
// log, in lines that fit 80 columns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "tool_options.h"
#include "usage_estimate.h"

// What the status view shows, gathered by the status command.
struct StatusFacts {
    enum class Daemon { running, stopped, unknown };
    Daemon daemon = Daemon::unknown;
    pid_t pid = 0;              // 0 when unknown
    int64_t upSeconds = -1;     // -1 when unknown
    std::string daemonProblem;  // why the state is unknown, or why no figures are shown
    // The figures: the daemon's own, or the last saved cache's.
    bool haveSummary = false;
    bool fromCache = false;
    UsageSummary summary{};
    // The host link that feeds each category: the watched name itself, a
    // link that carries it as an alternative name, or "" for none.
    std::string links[CATEGORY_COUNT];
    // The usage log's size; -1 when it cannot be learnt.
    int64_t logSize = -1;
    int32_t now = 0;
};

// The view, each line ending in a line end.
std::string formatStatus(const StatusFacts& facts, const ToolOptions& options);

// "3 days 4 h", "5 h 12 min", "40 s".
std::string durationText(int64_t seconds);

// The billing period's dates as the status view and the report page show
// them: "2026-03-01 to 2026-03-31, 5 of 31 days left (today included)", or
// for a period without dates, that its billing day `billDay` gives none.
std::string periodDatesText(const BillingPeriodSpan& period, int32_t billDay);

// How `used` bytes of a `limit` stand in `period` as of `now`, in the words
// the status view and the report page share: "X of Y used (Z %)", then how
// much a day is left (in a period without dates, how much is left) or how
// far it is passed, then the estimate for the
// period's end once there is one. A `limit` of 0 is one phrase: "X used, no
// limit".
struct LimitWording {
    std::vector<std::string> phrases;
    bool estimated = false;  // the last phrase is the estimate
};
LimitWording limitWording(uint64_t limit, uint64_t used, const BillingPeriodSpan& period, int32_t now,
                          const ToolOptions& options);
