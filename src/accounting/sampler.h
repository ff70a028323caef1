// The interface sampler: turns the growth of the interfaces' cumulative byte
// counters into usage in every period block of the summary.
#pragma once

#include <cstdint>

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

// The accounting half of a sample: reads the counters of "en0", "pdp_ip0"
// and "pdp_ip2", starts a new day, week or billing period where one has
// begun (a new billing period also arms both limit alerts again), and adds
// the growth to every period block and to the pending usage, and notes the
// sample in `timing`. 0 for a null summary, -1 when the interface list
// cannot be obtained (the summary and the timing are then untouched), 1
// after a completed sample. The daemon's sampleInterfaces goes on to write
// the due usage and check the limits.
int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing);

// Seconds from the latest completed sample to the next one: the time in
// which the fastest counter, growing as fast as it did between the two
// latest samples, grows by SAMPLE_GROWTH_TARGET; at least MIN_SAMPLE_DELAY,
// at most LOG_INTERVAL, and LOG_INTERVAL until two samples have been taken.
double nextSampleDelay(const SampleTiming& timing);

// The delay after a sample that found `growth` bytes on the fastest counter
// `elapsed` seconds after the sample before it.
double sampleDelayFor(uint64_t growth, double elapsed);
