// The interface sampler: turns the growth of the interfaces' cumulative byte
// counters into usage in every period block of the summary.
#pragma once

#include <cstdint>

#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"
#include "common/common.h"

// Growth above this between two readings is discarded; the later reading
// is still the base of the growth after it.
inline constexpr uint64_t MAX_ACCEPTED_DELTA = uint64_t{1} << 30;

// While traffic is heavy, the next sample is due once the fastest counter
// has grown by about this much: a quarter of what a sample accepts, room
// for a rate that rises and for a wake-up that comes late...
inline constexpr uint64_t SAMPLE_GROWTH_TARGET = MAX_ACCEPTED_DELTA / 4;
// ...but never sooner than this many seconds after the previous sample.
inline constexpr double MIN_SAMPLE_DELAY = 0.1;

// When the latest samples were taken, which sets the wait before the next
// one. A new object knows of no sample.
struct SampleTiming {
    // When the latest completed sample read the counters, on the monotonic
    // clock; negative before the first one.
    double latestSampleAt = -1;
    // What nextSampleDelay answers.
    double suggestedDelay = LOG_INTERVAL;
};

// The three blocks that a period start clears, in the order of their marks.
enum PeriodBlock { todayBlock, weekBlock, billingBlock, PERIOD_MARK_COUNT };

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

// How far the clock may step back across a period start without that period
// beginning a second time when the clock reaches its start again: NTP's
// corrections and a clock set by hand to the minute stay well within it.
inline constexpr double PERIOD_REPEAT_TOLERANCE = 3600;

// The period starts at `time` for the summary's week start and billing day,
// remembered in `marks` for the rest of that local day.
const PeriodStarts& periodStartsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time);

// The time since boot at which a sample taken at wall time `time` was
// taken, trusting that the clock has not stepped since: `uptime` seconds
// after the boot at wall time `now`; 0, the boot, for a sample before it.
double uptimeAt(int32_t time, int32_t now, double uptime);

// Marks for blocks that count the periods around `time` (a summary just
// loaded or rebuilt), with the latest sample of this boot at `uptime`.
void markPeriodsAt(PeriodMarks& marks, const UsageSummary& summary, int32_t time, double uptime);

// The accounting half of a sample: reads the counters of "en0", "pdp_ip0"
// and "pdp_ip2", starts a new day, week or billing period where one has
// begun (a new billing period also arms both limit alerts again), and adds
// the growth to every period block and to the pending usage, and notes the
// sample in `timing` and `marks`.
//
// A period begins when its start on the current clock is later than the
// one its block counts, or when it came to pass after the latest sample in
// real time (the time since the boot tells how long ago that sample was,
// whatever the wall clock did meanwhile), unless the block began that very
// period when it came to pass already and the clock has stepped back
// across it since. A clock set back and put right again so begins nothing,
// and a clock that ran ahead and was set back rolls over on the right days
// from then on. A period that began before this boot holds this boot's
// traffic, one that began since then only the traffic from this sample on. 0 for a null summary, -1 when the interface
// list cannot be obtained (the summary and the timing are then untouched), 1 after a completed sample. The daemon's
// sampleInterfaces goes on to write the due usage and check the limits.
int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing, PeriodMarks& marks);

// Seconds from the latest completed sample to the next one: the time in
// which the fastest counter, growing as fast as it did between the two
// latest samples, grows by SAMPLE_GROWTH_TARGET; at least MIN_SAMPLE_DELAY,
// at most LOG_INTERVAL, and LOG_INTERVAL until two samples have been taken.
double nextSampleDelay(const SampleTiming& timing);

// The delay after a sample that found `growth` bytes on the fastest counter
// `elapsed` seconds after the sample before it.
double sampleDelayFor(uint64_t growth, double elapsed);
