// The rebuild of the totals from the log: which periods each record counts
// in. Runs of ordinary entries go through the processor's fast scan
// (run_scan.h), everything else one record at a time through the shared
// record decoding (log_reader.h); the slots come a block at a time
// (slot_blocks.h).
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "accounting/period_starts.h"
#include "platform/platform.h"
#include "usagelog/log_reader.h"
#include "usagelog/rebuild_path.h"
#include "usagelog/run_scan.h"
#include "usagelog/slot_blocks.h"
#include "usagelog/usage_log.h"

namespace {

// The period starts of one rebuild, compared with entry times as unsigned
// 32-bit numbers, and the slot at which the records of this boot begin.
struct ReferenceTimes {
    uint32_t todayStart;
    uint32_t weekStart;
    uint32_t billStart;
    uint32_t bootFirstSlot;
};

// Whether the record at `slot` with `time` counts since the boot: by its
// place in the log where the boot's first slot is known, which no step of
// the wall clock can move; else by its time, not older than the boot and
// than the records before it.
bool countsSinceBoot(const UsageSummary& summary, const ReferenceTimes& times, uint32_t slot, uint32_t time) {
    if (times.bootFirstSlot != BOOT_SLOT_UNKNOWN)
        return slot >= times.bootFirstSlot;
    return time >= static_cast<uint32_t>(summary.sampleTime);
}

void add(TrafficTotals& block, uint32_t category, uint64_t in, uint64_t out) {
    receivedOf(block, static_cast<int>(category)) += in;
    sentOf(block, static_cast<int>(category)) += out;
}

// Counts one decoded record in every block whose period it falls in.
void countRecord(UsageSummary& summary, const ReferenceTimes& times, uint32_t slot, uint32_t time, uint32_t category,
                 uint64_t in, uint64_t out) {
    if (category < CATEGORY_COUNT) {
        add(summary.allTime, category, in, out);
        if (countsSinceBoot(summary, times, slot, time))
            add(summary.sinceBoot, category, in, out);
        if (time >= times.billStart)
            add(summary.billingPeriod, category, in, out);
        if (time >= times.todayStart)
            add(summary.today, category, in, out);
        if (time >= times.weekStart)
            add(summary.thisWeek, category, in, out);
        if (time > static_cast<uint32_t>(summary.lastLogTime[category]))
            summary.lastLogTime[category] = static_cast<int32_t>(time);
    }
    if (time > static_cast<uint32_t>(summary.sampleTime))
        summary.sampleTime = static_cast<int32_t>(time);
}

// Sums the longest run at the start of `bytes` (at most `slots` slots) of
// compact entries of the three categories whose times do not fall and stay
// below `limit`, the first of them at `firstTime`; returns its length.
uint32_t scanRun(const char* bytes, uint32_t slots, uint32_t firstTime, uint64_t limit, GroupScan scanGroups,
                 RunSums& run) {
    run = RunSums{{}, firstTime};
    // The first slot by itself: the group scans start from its time.
    uint32_t length = scanSlots(bytes, std::min(slots, 1u), limit, run);
    if (length == 0)
        return 0;
    length += scanGroups(bytes + size_t{length} * LOG_SLOT_SIZE, slots - length, limit, run);
    return length + scanSlots(bytes + size_t{length} * LOG_SLOT_SIZE, slots - length, limit, run);
}

// The fast path of the pass, for what nearly every log holds: compact
// entries of the three categories whose times do not fall, on the same side
// of the sample time so far and of each period start as the first of them,
// and on the same side of the boot's first slot. Such a run counts exactly
// as its records would one by one: all or none of it since boot and in each
// period, each category's last write time that of its last record there,
// and the sample time that of the last record when the first is not older.
// Counts the longest such run at the start of `bytes` (at most `slots`
// slots, the first at slot `firstSlot` of the log) and returns its length,
// 0 when the first slot must go the long way.
uint32_t countRun(UsageSummary& summary, const ReferenceTimes& times, GroupScan scanGroups, const char* bytes,
                  uint32_t firstSlot, uint32_t slots) {
    if (firstSlot < times.bootFirstSlot && times.bootFirstSlot != BOOT_SLOT_UNKNOWN)
        slots = std::min(slots, times.bootFirstSlot - firstSlot);
    UsageLogEntry first;
    std::memcpy(&first, bytes, sizeof first);
    const auto firstTime = static_cast<uint32_t>(first.time);
    const auto sampleTime = static_cast<uint32_t>(summary.sampleTime);
    const bool raisesSampleTime = firstTime >= sampleTime;
    const bool sinceBoot = countsSinceBoot(summary, times, firstSlot, firstTime);
    const bool inBill = firstTime >= times.billStart;
    const bool inToday = firstTime >= times.todayStart;
    const bool inWeek = firstTime >= times.weekStart;
    // The run ends before the first of these that lies ahead of it.
    uint64_t limit = uint64_t{1} << 32;
    for (const uint32_t start : {sampleTime, times.billStart, times.todayStart, times.weekStart}) {
        if (start > firstTime && start < limit)
            limit = start;
    }

    RunSums run;
    const uint32_t length = scanRun(bytes, slots, firstTime, limit, scanGroups, run);
    if (length == 0)
        return 0;

    for (uint32_t category = 0; category < CATEGORY_COUNT; ++category) {
        const uint64_t* counts = run.counts[category];
        for (TrafficTotals* block :
             {&summary.allTime, sinceBoot ? &summary.sinceBoot : nullptr, inBill ? &summary.billingPeriod : nullptr,
              inToday ? &summary.today : nullptr, inWeek ? &summary.thisWeek : nullptr}) {
            if (block != nullptr)
                add(*block, category, counts[0], counts[1]);
        }
    }
    // Each category's last write: its last entry in the run, found from the end.
    bool seen[CATEGORY_COUNT] = {};
    int unseen = CATEGORY_COUNT;
    for (uint32_t slot = length; slot-- > 0 && unseen > 0;) {
        UsageLogEntry entry;
        std::memcpy(&entry, bytes + slot * LOG_SLOT_SIZE, sizeof entry);
        const uint32_t category = entry.flags & ENTRY_CATEGORY_MASK;
        if (!seen[category]) {
            seen[category] = true;
            --unseen;
            if (static_cast<uint32_t>(entry.time) > static_cast<uint32_t>(summary.lastLogTime[category]))
                summary.lastLogTime[category] = entry.time;
        }
    }
    if (raisesSampleTime)
        summary.sampleTime = static_cast<int32_t>(run.lastTime);
    return length;
}

// Decodes and counts one record the long way, as the shared reader decodes
// it; false where the reader finds that a rebuild stops: an OUT half where a
// record begins, or a pair whose OUT half lies behind the file's end (it may
// lie behind the last counted slot).
bool countNextRecord(SlotReader& reader, UsageSummary& summary, const ReferenceTimes& times, uint32_t& consumed) {
    UsageLogEntry slots[2];
    if (!reader.next(slots[0]))
        return false;
    const uint32_t length = recordSlots(slots[0]);
    if (length == 0 || (length == 2 && !reader.next(slots[1])))
        return false;
    const LogRecord record = decodeRecord(consumed, slots);
    countRecord(summary, times, consumed, static_cast<uint32_t>(record.time), record.category, record.in, record.out);
    consumed += length;
    return true;
}

// One pass over the counted slots of the log open at `fd`; false when they
// cannot be read as the appender writes them.
bool countEntries(int fd, const UsageLogHeader& header, UsageSummary& summary, const ReferenceTimes& times,
                  GroupScan scanGroups) {
    SlotReader reader(fd, static_cast<off_t>(header.headerSize));
    const uint32_t entryCount = header.entryCount;
    uint32_t consumed = 0;
    while (consumed < entryCount) {
        if (!reader.fill())
            return false;
        const auto inBlock = static_cast<uint32_t>(reader.available());
        const uint32_t run =
            countRun(summary, times, scanGroups, reader.slots(), consumed, std::min(inBlock, entryCount - consumed));
        reader.skip(run);
        consumed += run;
        if (run == 0 && !countNextRecord(reader, summary, times, consumed))
            return false;
    }
    return true;
}

}  // namespace

// What the rebuild reads of the open log beyond its public face: the
// descriptor its slots are read from.
struct UsageLogRebuildAccess {
    static int descriptor(const UsageLog& log) { return fileno(log.logFile); }
};

int UsageLog::rebuildSummary(UsageSummary* summary) const {
    return rebuildSummaryAt(summary, platform::currentTime());
}

int UsageLog::rebuildSummaryAt(UsageSummary* summary, int32_t seenAt) const {
    return rebuildSummaryOnPath(*this, summary, seenAt, RebuildPath::vectorsWhereAvailable);
}

int rebuildSummaryOnPath(const UsageLog& log, UsageSummary* summary, int32_t seenAt, RebuildPath path) {
    const GroupScan scanGroups = groupScanOf(path);
    const UsageLogHeader& header = log.header();
    if (summary == nullptr || !log.isOpen() || header.entryCount == 0 || scanGroups == nullptr)
        return -1;

    // The same period starts as the sampler's rollover, so that a rebuilt
    // summary and a running one agree to the second.
    const PeriodStarts starts = periodStarts(seenAt, summary->weekStartDay, summary->billDay);
    const ReferenceTimes times{countedFrom(starts.todayStart, starts.todayInRange),
                               countedFrom(starts.weekStart, starts.weekInRange),
                               countedFrom(starts.billStart, starts.billInRange), log.bootFirstSlot()};
    summary->logEpoch = header.epoch;
    if (!countEntries(UsageLogRebuildAccess::descriptor(log), header, *summary, times, scanGroups))
        return -1;

    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        summary->lastCounters.*COUNTERS[counter] = static_cast<uint32_t>(summary->sinceBoot.*COUNTERS[counter]);
    if (const int32_t day = dayOfMonth(summary->sampleTime); day != 0)
        summary->sampleDay = day;
    return 0;
}
