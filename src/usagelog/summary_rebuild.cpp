#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "accounting/period_starts.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

namespace {

// Large enough that a year of entries costs a few hundred reads, small
// enough to stay in the processor's cache while the slots are counted.
constexpr size_t BLOCK_SIZE = size_t{256} << 10;

// Reads the log's slots from a large block rather than one slot per call.
// The block goes back to the system with the reader: a rebuild leaves the
// idle daemon no bigger. Without memory for it, a small block of its own
// still reads the whole log, only more slowly.
class SlotReader {
public:
    SlotReader(int fd, off_t start)
        : fd_(fd), offset_(start), block_(BLOCK_SIZE), data_(block_.data() != nullptr ? block_.data() : fallback_),
          size_(block_.data() != nullptr ? block_.size() : sizeof fallback_) {}

    // Makes a whole slot available where the file holds one; false at the
    // end of the file, after a failed read, or when the file ends inside a
    // slot.
    bool fill() {
        if (end_ - position_ >= LOG_SLOT_SIZE)
            return true;
        const size_t kept = end_ - position_;
        std::memmove(data_, data_ + position_, kept);
        position_ = 0;
        end_ = kept;
        while (end_ < LOG_SLOT_SIZE) {
            const ssize_t got = pread(fd_, data_ + end_, size_ - end_, offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
            offset_ += got;
        }
        return true;
    }

    size_t available() const { return (end_ - position_) / LOG_SLOT_SIZE; }
    const char* slots() const { return data_ + position_; }
    void skip(size_t count) { position_ += count * LOG_SLOT_SIZE; }

    bool next(UsageLogEntry& slot) {
        if (!fill())
            return false;
        std::memcpy(&slot, slots(), sizeof slot);
        skip(1);
        return true;
    }

private:
    int fd_;
    off_t offset_;
    platform::ScratchBlock block_;
    char fallback_[4096];
    char* data_;
    size_t size_;
    size_t position_ = 0;
    size_t end_ = 0;
};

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

// The in and out counts per category of a run of compact entries, and the
// time of its last entry.
struct RunSums {
    uint64_t counts[CATEGORY_COUNT][2];
    uint32_t lastTime;
};

// Adds to `run` the longest stretch at the start of `bytes` (at most `slots`
// slots) of compact entries of the three categories whose times do not fall
// below `run.lastTime` and stay below `limit`; returns its length. The sums
// stay in registers, one pair per category, picked by a branch that follows
// the log's steady rhythm of categories.
uint32_t scanSlots(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run) {
    uint64_t wifiIn = 0, wifiOut = 0, gprsIn = 0, gprsOut = 0, hotspotIn = 0, hotspotOut = 0;
    uint32_t previous = run.lastTime;
    const char* slot = bytes;
    const char* const end = bytes + size_t{slots} * LOG_SLOT_SIZE;
    for (; slot != end; slot += LOG_SLOT_SIZE) {
        // The slot as two words: time and flags, then the in and out counts.
        uint64_t head;
        uint64_t counts;
        std::memcpy(&head, slot, sizeof head);
        std::memcpy(&counts, slot + sizeof head, sizeof counts);
        const auto time = static_cast<uint32_t>(head);
        if (time < previous || time >= limit)
            break;
        const uint64_t in = static_cast<uint32_t>(counts);
        const uint64_t out = counts >> 32;
        // Flags 0x30 to 0x32 exactly: a compact entry of a known category.
        const auto flags = static_cast<uint16_t>(head >> 32);
        if (flags == (ENTRY_IN | ENTRY_OUT | wifi)) {
            wifiIn += in;
            wifiOut += out;
        } else if (flags == (ENTRY_IN | ENTRY_OUT | gprs)) {
            gprsIn += in;
            gprsOut += out;
        } else if (flags == (ENTRY_IN | ENTRY_OUT | hotspot)) {
            hotspotIn += in;
            hotspotOut += out;
        } else {
            break;
        }
        previous = time;
    }
    const uint64_t sums[CATEGORY_COUNT][2] = {{wifiIn, wifiOut}, {gprsIn, gprsOut}, {hotspotIn, hotspotOut}};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        run.counts[category][0] += sums[category][0];
        run.counts[category][1] += sums[category][1];
    }
    run.lastTime = previous;
    return static_cast<uint32_t>((slot - bytes) / LOG_SLOT_SIZE);
}

#if defined(__x86_64__)

// GCC 12's vector headers leave the unused source of some intrinsics
// undefined on purpose, which its own warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same as scanSlots four slots at a time with 512-bit vector
// instructions, for processors that have them, in whole groups of four: it
// stops before a group with any slot that does not belong to the run, and
// leaves that group to scanSlots. Each slot's time is compared with the
// slot before it, which must lie in the same block.
__attribute__((target("avx512f"))) uint32_t scanGroups(const char* bytes, uint32_t slots, uint64_t limit,
                                                       RunSums& run) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lastAllowed = _mm512_set1_epi32(static_cast<int32_t>(limit - 1));
    const __m512i lowHalf = _mm512_set1_epi32(0xffff);
    // The flags of a slot stand in both halves of each 64-bit lane of its
    // 128-bit part once spread, as do these.
    constexpr auto spread = [](uint64_t category) {
        const uint64_t flags = ENTRY_IN | ENTRY_OUT | category;
        return static_cast<int64_t>(flags | flags << 32);
    };
    const __m512i wifiFlags = _mm512_set1_epi64(spread(wifi));
    const __m512i gprsFlags = _mm512_set1_epi64(spread(gprs));
    const __m512i hotspotFlags = _mm512_set1_epi64(spread(hotspot));
    constexpr __mmask16 TIME_LANES = 0x1111;  // the first 32 bits of each slot

    __m512i wifiSums = zero;
    __m512i gprsSums = zero;
    __m512i hotspotSums = zero;
    uint32_t done = 0;
    for (; slots - done >= 4; done += 4) {
        const char* group = bytes + size_t{done} * LOG_SLOT_SIZE;
        const __m512i entries = _mm512_loadu_si512(group);
        const __m512i before = _mm512_loadu_si512(group - LOG_SLOT_SIZE);
        const __mmask16 oddTimes = _mm512_mask_cmpgt_epu32_mask(TIME_LANES, before, entries) |
                                   _mm512_mask_cmpgt_epu32_mask(TIME_LANES, entries, lastAllowed);
        const __m512i flags = _mm512_and_si512(_mm512_shuffle_epi32(entries, _MM_PERM_BBBB), lowHalf);
        const __mmask8 isWifi = _mm512_cmpeq_epi64_mask(flags, wifiFlags);
        const __mmask8 isGprs = _mm512_cmpeq_epi64_mask(flags, gprsFlags);
        const __mmask8 isHotspot = _mm512_cmpeq_epi64_mask(flags, hotspotFlags);
        if (oddTimes != 0 || static_cast<__mmask8>(isWifi | isGprs | isHotspot) != 0xff)
            break;
        // In and out counts as the two 64-bit lanes of each slot's part.
        const __m512i counts = _mm512_unpackhi_epi32(entries, zero);
        wifiSums = _mm512_mask_add_epi64(wifiSums, isWifi, wifiSums, counts);
        gprsSums = _mm512_mask_add_epi64(gprsSums, isGprs, gprsSums, counts);
        hotspotSums = _mm512_mask_add_epi64(hotspotSums, isHotspot, hotspotSums, counts);
    }
    if (done == 0)
        return 0;

    const __m512i sums[CATEGORY_COUNT] = {wifiSums, gprsSums, hotspotSums};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        // Even lanes hold in counts, odd lanes out counts.
        run.counts[category][0] += static_cast<uint64_t>(_mm512_mask_reduce_add_epi64(0x55, sums[category]));
        run.counts[category][1] +=
            static_cast<uint64_t>(_mm512_mask_reduce_add_epi64(static_cast<__mmask8>(0xaa), sums[category]));
    }
    int32_t lastTime;
    std::memcpy(&lastTime, bytes + size_t{done - 1} * LOG_SLOT_SIZE, sizeof lastTime);
    run.lastTime = static_cast<uint32_t>(lastTime);
    return done;
}

#pragma GCC diagnostic pop

bool vectorsAvailable(RebuildPath path) {
    static const bool available = __builtin_cpu_supports("avx512f") != 0;
    return available && path == RebuildPath::vectorsWhereAvailable;
}

#else

uint32_t scanGroups(const char*, uint32_t, uint64_t, RunSums&) {
    return 0;
}

bool vectorsAvailable(RebuildPath) {
    return false;
}

#endif

// Sums the longest run at the start of `bytes` (at most `slots` slots) of
// compact entries of the three categories whose times do not fall and stay
// below `limit`, the first of them at `firstTime`; returns its length.
uint32_t scanRun(const char* bytes, uint32_t slots, uint32_t firstTime, uint64_t limit, RebuildPath path,
                 RunSums& run) {
    run = RunSums{{}, firstTime};
    // The first slot by itself: a group compares each slot with the one
    // before it in the block.
    uint32_t length = scanSlots(bytes, std::min(slots, 1u), limit, run);
    if (length == 0)
        return 0;
    if (vectorsAvailable(path))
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
uint32_t countRun(UsageSummary& summary, const ReferenceTimes& times, RebuildPath path, const char* bytes,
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
    const uint32_t length = scanRun(bytes, slots, firstTime, limit, path, run);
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

// Decodes and counts one record the long way; false when it cannot be read
// as the appender writes records.
bool countNextRecord(SlotReader& reader, UsageSummary& summary, const ReferenceTimes& times, uint32_t& consumed) {
    UsageLogEntry first;
    if (!reader.next(first))
        return false;
    const uint32_t slot = consumed;
    uint64_t inCount;
    uint64_t outCount;
    if (isCompactEntry(first)) {
        inCount = first.word0;
        outCount = first.word1;
        consumed += 1;
    } else if (isStrayOutHalf(first)) {
        return false;
    } else {
        // The IN half of a pair; its OUT half may lie behind the last counted
        // slot.
        inCount = wordsToCount(first.word0, first.word1);
        UsageLogEntry second;
        if (!reader.next(second))
            return false;
        outCount = isOutHalfOf(first, second) ? wordsToCount(second.word0, second.word1) : 0;
        consumed += 2;
    }
    countRecord(summary, times, slot, static_cast<uint32_t>(first.time), entryCategory(first), inCount, outCount);
    return true;
}

// One pass over the counted slots of the log open at `fd`; false when they
// cannot be read as the appender writes them.
bool countEntries(int fd, const UsageLogHeader& header, UsageSummary& summary, const ReferenceTimes& times,
                  RebuildPath path) {
    SlotReader reader(fd, static_cast<off_t>(header.headerSize));
    const uint32_t entryCount = header.entryCount;
    uint32_t consumed = 0;
    while (consumed < entryCount) {
        if (!reader.fill())
            return false;
        const auto inBlock = static_cast<uint32_t>(reader.available());
        const uint32_t run =
            countRun(summary, times, path, reader.slots(), consumed, std::min(inBlock, entryCount - consumed));
        reader.skip(run);
        consumed += run;
        if (run == 0 && !countNextRecord(reader, summary, times, consumed))
            return false;
    }
    return true;
}

}  // namespace

int UsageLog::rebuildSummary(UsageSummary* summary, RebuildPath path) const {
    if (summary == nullptr || logFile == nullptr || logHeader.entryCount == 0)
        return -1;

    // The same period starts as the sampler's rollover, so that a rebuilt
    // summary and a running one agree to the second.
    const PeriodStarts starts = periodStarts(platform::currentTime(), summary->weekStartDay, summary->billDay);
    const ReferenceTimes times{static_cast<uint32_t>(starts.todayStart), static_cast<uint32_t>(starts.weekStart),
                               static_cast<uint32_t>(starts.billStart), firstSlotOfBoot};
    summary->logEpoch = logHeader.epoch;
    if (!countEntries(fileno(logFile), logHeader, *summary, times, path))
        return -1;

    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        summary->lastCounters.*COUNTERS[counter] = static_cast<uint32_t>(summary->sinceBoot.*COUNTERS[counter]);
    std::tm fields{};
    if (platform::localCalendar(summary->sampleTime, fields))
        summary->sampleDay = fields.tm_mday;
    return 0;
}
