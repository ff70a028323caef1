// The interface sampler: turns the growth of the interfaces' cumulative byte
// counters into usage in every period block of the summary.
#pragma once

#include <cstdint>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/usage_summary.h"
#include "accounting/waiting_usage.h"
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

// How far the clock may step back across a period start without that period
// beginning a second time when the clock reaches its start again: NTP's
// corrections and a clock set by hand to the minute stay well within it.
inline constexpr double PERIOD_REPEAT_TOLERANCE = 3600;

// The accounting half of a sample: reads the counters of "en0", "pdp_ip0"
// and "pdp_ip2", starts a new day, week or billing period where one has
// begun (a new billing period also arms both limit alerts again), and adds
// the growth to every period block, and to the pending usage with its part
// of today in `waiting`, and notes the sample in `timing`, `marks` and
// `links`.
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
int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing, PeriodMarks& marks, LinkTracking& links,
                       WaitingUsage& waiting);

// Seconds from the latest completed sample to the next one: the time in
// which the fastest counter, growing as fast as it did between the two
// latest samples, grows by SAMPLE_GROWTH_TARGET; at least MIN_SAMPLE_DELAY,
// at most LOG_INTERVAL, and LOG_INTERVAL until two samples have been taken.
double nextSampleDelay(const SampleTiming& timing);

// The delay after a sample that found `growth` bytes on the fastest counter
// `elapsed` seconds after the sample before it.
double sampleDelayFor(uint64_t growth, double elapsed);
