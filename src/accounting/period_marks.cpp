/*
 * Keeps the period marks in step with the calendar and carries them through the saved state.
 * periodStartsAt caches one day's period starts, so later calls that day skip the calendar work.
 * The mark functions set each block's start and the uptime it began at. Save and restore turn
 * uptimes into whole milliseconds and back, with -1 for a block begun in an earlier boot.
 */
#include "accounting/period_marks.h"

#include <algorithm>

#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"

namespace {

// Whole milliseconds of a time since boot; a part of a millisecond more or
// less tells no period start apart. Without the maths library, whose pages
// would stay resident in the daemon.
int64_t milliseconds(double seconds) {
    // Truncates toward zero: 12.3456 s gives 12345 ms.
    return static_cast<int64_t>(seconds * 1000);
}

double seconds(int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000;
}

}  // namespace

const PeriodStarts& periodStartsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time) {
    const int64_t at = timeValue(time);
    // The cache holds while time stays in [todayStart, nextDayStart), compared unsigned, with the
    // same week start and bill day; any change recomputes.
    const bool sameDay = marks.startsKnown && at >= timeValue(marks.starts.todayStart) &&
                         at < timeValue(marks.starts.nextDayStart) &&
                         marks.startsWeekStartDay == summary.weekStartDay && marks.startsBillDay == summary.billDay;
    if (!sameDay) {
        marks.starts = periodStarts(time, summary.weekStartDay, summary.billDay);
        marks.startsWeekStartDay = summary.weekStartDay;
        marks.startsBillDay = summary.billDay;
        marks.startsKnown = true;
        marks.startsDay = dayOfMonth(time);
    }
    return marks.starts;
}

double uptimeAt(int32_t time, int32_t now, double uptime) {
    // Example: uptime 100 s and a sample 30 s before now give 70 s; a sample 200 s before now
    // gives 0.
    const auto age = static_cast<double>(timeValue(now) - timeValue(time));
    return std::max(0.0, uptime - age);
}

void markPeriodsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime) {
    const PeriodStarts& starts = periodStartsAt(marks, summary, time);
    marks.periodStart[todayBlock] = starts.todayStart;
    marks.periodStart[weekBlock] = starts.weekStart;
    marks.periodStart[billingBlock] = starts.billStart;
    for (double& markedAt : marks.markedAt)
        markedAt = uptime;
    marks.latestSampleUptime = uptime;
    marks.known = true;
}

void markPeriodsBegunOnTimeAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime) {
    markPeriodsAt(marks, summary, time, uptime);
    // Overwrites only the uptimes markPeriodsAt just set, keeping its starts and latest sample.
    for (double& markedAt : marks.markedAt)
        markedAt = -1;
}

void markBillingPeriodAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime) {
    markPeriodBegun(marks, billingBlock, periodStartsAt(marks, summary, time).billStart, uptime);
}

void savePeriodMarks(const PeriodMarks& marks, PeriodMarksSection& section) {
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period) {
        section.periodStart[period] = marks.periodStart[period];
        const double markedAt = marks.markedAt[period];
        // A negative mark is saved as -1 rather than converted, so it stays negative after
        // restore.
        section.periodMarkedAtMs[period] = markedAt < 0 ? -1 : milliseconds(markedAt);
    }
    section.latestSampleUptimeMs = milliseconds(marks.latestSampleUptime);
}

void restorePeriodMarks(PeriodMarks& marks, const PeriodMarksSection& section, bool sameBoot) {
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period) {
        marks.periodStart[period] = section.periodStart[period];
        const int64_t markedAt = section.periodMarkedAtMs[period];
        // After another boot every mark becomes -1, since that boot's uptimes mean nothing now.
        marks.markedAt[period] = sameBoot && markedAt >= 0 ? seconds(markedAt) : -1;
    }
    marks.latestSampleUptime = sameBoot ? seconds(section.latestSampleUptimeMs) : 0;
    marks.known = true;
}
