// Where the summary's period blocks stand against the clocks, and the
// section of the daemon's saved state that keeps them from one run to the
// next. The marks change only through the functions below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"

// The three blocks that a period start clears, in the order of their marks.
enum PeriodBlock { todayBlock, weekBlock, billingBlock, PERIOD_MARK_COUNT };
// Those blocks of the summary, by their PeriodBlock.
inline constexpr TrafficTotals UsageSummary::*MARKED_BLOCKS[PERIOD_MARK_COUNT] = {
    &UsageSummary::today,
    &UsageSummary::thisWeek,
    &UsageSummary::billingPeriod,
};

// Where the summary's period blocks stand against the clocks: kept beside
// the summary (and saved with it) so that a step of the wall clock neither
// begins a period nor hides one that has begun.
struct PeriodMarks {
    // The start of the day, week and billing period that today, thisWeek and
    // billingPeriod count, as the clock gave it when that block began...
    int32_t periodStart[PERIOD_MARK_COUNT] = {};
    // ...and when that was in seconds since this boot; negative when not
    // known (the block began in an earlier boot).
    double markedAt[PERIOD_MARK_COUNT] = {-1, -1, -1};
    // Seconds since the boot at the latest sample of this boot; 0, the boot
    // itself, before the first one.
    double latestSampleUptime = 0;
    // Set by whoever filled the marks. Marks never filled are taken from
    // the summary's latest sample, as its own clock gave it, at the first
    // sample.
    bool known = false;

    // The period starts of the last day asked for; not saved.
    PeriodStarts starts{};
    int32_t startsWeekStartDay = 0;
    int32_t startsBillDay = 0;
    int32_t startsDay = 0;  // that day's day of the month; 0 when unknown
    bool startsKnown = false;
};

// A 32-bit time as the marks and the rollover compare it: unsigned, as the
// record's times are compared everywhere.
inline int64_t timeValue(int32_t time) {
    return static_cast<uint32_t>(time);
}

// The period starts at `time` for the summary's week start and billing day,
// remembered in `marks` for the rest of that local day.
const PeriodStarts& periodStartsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time);

// The summary's sampleDay: the day of the month of the last day the marks
// were asked about, where the calendar told it.
inline void noteSampleDay(const PeriodMarks& marks, UsageSummary& summary) {
    if (marks.startsDay != 0)
        summary.sampleDay = marks.startsDay;
}

// The time since boot at which a sample taken at wall time `time` was
// taken, trusting that the clock has not stepped since: `uptime` seconds
// after the boot at wall time `now`; 0, the boot, for a sample before it.
double uptimeAt(int32_t time, int32_t now, double uptime);

// Marks for blocks that count the periods around `time` (a summary just
// loaded or rebuilt), with the latest sample of this boot at `uptime`.
void markPeriodsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime);

// The same, for blocks that began those periods at a moment not known (in
// an earlier boot, or on another clock): each is taken to have begun its
// period when the period came.
void markPeriodsBegunOnTimeAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime);

// The block of `period` began the period that starts at `start`, `uptime`
// seconds after the boot.
inline void markPeriodBegun(PeriodMarks& marks, PeriodBlock period, int32_t start, double uptime) {
    marks.periodStart[period] = start;
    marks.markedAt[period] = uptime;
}

// A sample of this boot, `uptime` seconds after it.
inline void noteLatestSample(PeriodMarks& marks, double uptime) {
    marks.latestSampleUptime = uptime;
}

// The billing block counts the period of the summary's billing day at
// `time`, begun `uptime` seconds after the boot.
void markBillingPeriodAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime);

// The marks' section of the daemon's saved state. Times since the boot are
// kept in whole milliseconds. The section is packed to 4 bytes: it follows
// a 4-byte field in the saved state, whose layout is fixed.
#pragma pack(push, 4)
struct PeriodMarksSection {
    // The start of the day, week and billing period that the summary's
    // today, thisWeek and billingPeriod count.
    int32_t periodStart[PERIOD_MARK_COUNT];
    // Milliseconds from the saving run's boot to the latest sample in it; 0
    // when it had none.
    int64_t latestSampleUptimeMs;
    // Milliseconds from that boot to the moment each of those blocks began
    // its period; negative when that was in an earlier boot.
    int64_t periodMarkedAtMs[PERIOD_MARK_COUNT];
};
#pragma pack(pop)

static_assert(PERIOD_MARK_COUNT == 3, "the saved marks hold three periods");
static_assert(sizeof(PeriodMarksSection) == 44);
static_assert(offsetof(PeriodMarksSection, periodStart) == 0);
static_assert(offsetof(PeriodMarksSection, latestSampleUptimeMs) == 12);
static_assert(offsetof(PeriodMarksSection, periodMarkedAtMs) == 20);

// The marks as their section saves them.
void savePeriodMarks(const PeriodMarks& marks, PeriodMarksSection& section);

// The marks from the section of a summary taken as it stands. Times since
// the boot hold only where it was saved in this boot (`sameBoot`); after
// another, each block began its period when that came, and no sample of
// this boot was taken yet.
void restorePeriodMarks(PeriodMarks& marks, const PeriodMarksSection& section, bool sameBoot);
