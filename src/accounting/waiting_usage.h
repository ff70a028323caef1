// The pending usage by the local day it was counted in: the one owner of
// the summary's pending usage and its parts per day, and the section of the
// daemon's saved state that keeps the parts from one run to the next.
//
// Usage waits for the log while its appends fail. Each day's part is logged
// with the time of the last sample of that day, so that a rebuild puts it in
// the periods it was counted in. The sampler adds a sample's growth to the
// pending usage and to its day's part in one step, and the log takes a part
// out of both in one step: the parts add up to the pending usage by
// construction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/usage_summary.h"

// The days one category keeps apart in memory; the oldest two days are
// joined when more wait.
inline constexpr int WAITING_DAYS = 8;

// One day's part of a category's pending usage.
struct WaitingDay {
    int32_t dayStart = 0;    // the start of the day, as the today mark gave it
    int32_t lastSample = 0;  // the time of the latest sample of that day
    uint64_t received = 0;
    uint64_t sent = 0;
};

// One category's parts, oldest first.
struct WaitingDays {
    WaitingDay days[WAITING_DAYS];
    int count = 0;  // the parts in use
};

// The pending usage of every category by day.
struct WaitingUsage {
    WaitingDays byCategory[CATEGORY_COUNT];
};

// Adds a sample's growth, taken at `sampleTime` on the day that starts at
// `dayStart`, to `pending` and to that day's part of each category.
void addPendingUsage(TrafficTotals& pending, WaitingUsage& waiting, const TrafficTotals& growth, int32_t dayStart,
                     int32_t sampleTime);

// What the log gets for a category's oldest part: the time of its record
// (the latest sample of its day, or the sample `sampleTime` for today's,
// the day that starts at `todayStart`) and its bytes; no bytes where none
// wait.
struct WaitingRecord {
    int32_t time = 0;
    uint64_t received = 0;
    uint64_t sent = 0;
};
WaitingRecord oldestWaitingRecord(const WaitingUsage& waiting, int category, int32_t todayStart, int32_t sampleTime);

// Takes a category's oldest part, now in the log, out of `pending` and of
// the parts.
void takeOldestWaitingPart(TrafficTotals& pending, WaitingUsage& waiting, int category);

// Adds to `block` every category's parts whose latest sample is not before
// `from` (compared unsigned, as the log's times are; countedFrom gives it):
// what a block counted again from the log for a period that starts at
// `from` still lacks, the part of each day that lies in that period. A part
// is logged at its latest sample or, today's, later on the same day, so the
// log will put it there too.
void addWaitingUsageFrom(TrafficTotals& block, const WaitingUsage& waiting, uint32_t from);

// Usage of one category that waited for the log, of one local day, as the
// saved state holds it: the start of that day, the time of its latest
// sample and the bytes. A part not in use is all zero.
struct StateWaitingPart {
    int32_t dayStart;
    int32_t lastSample;
    uint64_t receivedBytes;
    uint64_t sentBytes;
};

static_assert(sizeof(StateWaitingPart) == 24);
static_assert(offsetof(StateWaitingPart, lastSample) == 4);
static_assert(offsetof(StateWaitingPart, receivedBytes) == 8);
static_assert(offsetof(StateWaitingPart, sentBytes) == 16);

// The parts saved per category: the latest days', the older days' usage
// joined to the next day's part. Fewer than in memory: the section keeps
// the layout that an earlier daemon's cache trailer fixed, which is still
// read and written both ways. A log that stays unwritable for more days
// than this across a restart so logs the oldest days as one.
inline constexpr int STATE_WAITING_PARTS = 4;
static_assert(STATE_WAITING_PARTS <= WAITING_DAYS);

// The waiting usage's section of the saved state: each category's parts,
// oldest first, which add up to the summary's pending usage.
struct WaitingUsageSection {
    StateWaitingPart parts[CATEGORY_COUNT][STATE_WAITING_PARTS];
};

static_assert(CATEGORY_COUNT == 3, "the saved parts are kept for three categories");
static_assert(sizeof(WaitingUsageSection) == 288);

// The parts as their section saves them, the oldest days joined to the next
// where more wait than it holds.
void saveWaitingUsage(const WaitingUsage& waiting, WaitingUsageSection& section);

// The parts of a summary just recovered, whose pending usage is `pending`:
// those of `section` (null where none was saved) for each category whose
// saved parts are whole and add up to its pending usage exactly; otherwise
// the category's pending usage waits as counted on the day that starts at
// `dayStart`, at its latest sample `sampleTime`.
void restoreWaitingUsage(WaitingUsage& waiting, const WaitingUsageSection* section, const TrafficTotals& pending,
                         int32_t dayStart, int32_t sampleTime);
