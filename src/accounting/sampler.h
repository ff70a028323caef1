// The interface sampler: turns the growth of the interfaces' cumulative byte
// counters into usage in every period block of the summary.
#pragma once

#include <cstdint>

#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"
#include "common/common.h"

// Where the link behind a name is not known (the first sample of a boot, a
// link no sample of this boot has measured, a reading saved without its
// link), growth above this is discarded; the reading is still the base of
// the growth after it. Growth on a link measured before counts whole.
inline constexpr uint64_t MAX_ACCEPTED_DELTA = uint64_t{1} << 30;

// While traffic is heavy, the next sample is due once the fastest counter
// has grown by about this much: a quarter of the growth limit, so that a
// counter read by its name alone (32 bits, no link known) keeps within it,
// with room for a rate that rises and for a wake-up that comes late...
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

// A link measured behind a watched name in this boot: its index and its
// counters at the latest sample (the 64-bit ones where the source has them,
// else the 32-bit ones).
struct KnownLink {
    int32_t index = 0;  // 0: a free place
    bool wide = false;  // the readings are the link's 64-bit counters
    uint64_t received = 0;
    uint64_t sent = 0;
};

// Room for the links behind the three names and for those that have lost
// their name (an alternative name moved away) and may get it back.
inline constexpr int KNOWN_LINK_CAPACITY = 16;

// The links that samples of this boot have measured, followed at every
// sample while they exist, whether or not they stand behind a watched name,
// so that the growth of each is counted only while a name is on it. A link
// that vanished is forgotten: a link made again is a new one.
struct LinkTracking {
    KnownLink known[KNOWN_LINK_CAPACITY];
    // The index of the link behind each watched name at the latest sample;
    // 0 when none stood behind it, or its index was not known.
    int32_t behind[CATEGORY_COUNT] = {};
    // The summary's lastCounters of the category are a reading of whatever
    // link stood behind the name, with the link not known (a summary saved
    // without its links, or rebuilt): the first link found behind the name
    // is measured against them, by the growth limit. Cleared once a link is
    // measured there, and where the readings are known to be none (a new
    // boot) or the links came with them.
    bool readingByName[CATEGORY_COUNT] = {true, true, true};

    // The known link with this index, or null.
    KnownLink* find(int32_t index);
    const KnownLink* find(int32_t index) const;
};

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
// sample in `timing`, `marks` and `links`.
//
// Each name counts the growth of the link behind it: all of it on a link
// that a sample of this boot has measured (one whose counters fell, as a
// driver resetting them does, from 0), and on any other link what it has
// carried since it was made, unless that exceeds MAX_ACCEPTED_DELTA. A known
// link behind no watched name is followed without counting. An entry whose
// link index is not known is counted by its name, as a reading against the
// stored one: a 32-bit wrap, and growth above MAX_ACCEPTED_DELTA discarded.
// The summary's lastCounters hold each name's reading (the low 32 bits of a
// link's counters, or the sum of the entries of that name).
//
// A period begins when its start on the current clock is later than the
// one its block counts, or when it came to pass after the latest sample in
// real time (the time since the boot tells how long ago that sample was,
// whatever the wall clock did meanwhile), unless the block began that very
// period when it came to pass already and the clock has stepped back
// across it since. A clock set back and put right again so begins nothing,
// and a clock that ran ahead and was set back rolls over on the right days
// from then on. A period that began before this boot holds this boot's
// traffic, one that began since then only the traffic from this sample on.
//
// 0 for a null summary, -1 when the interface list cannot be obtained (the
// summary and the timing are then untouched), 1 after a completed sample.
// The daemon's sampleInterfaces goes on to write the due usage and check
// the limits.
int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing, PeriodMarks& marks, LinkTracking& links);

// Seconds from the latest completed sample to the next one: the time in
// which the fastest counter, growing as fast as it did between the two
// latest samples, grows by SAMPLE_GROWTH_TARGET; at least MIN_SAMPLE_DELAY,
// at most LOG_INTERVAL, and LOG_INTERVAL until two samples have been taken.
double nextSampleDelay(const SampleTiming& timing);

// The delay after a sample that found `growth` bytes on the fastest counter
// `elapsed` seconds after the sample before it.
double sampleDelayFor(uint64_t growth, double elapsed);
