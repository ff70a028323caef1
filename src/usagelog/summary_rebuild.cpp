#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "accounting/period_starts.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

namespace {

// Large enough that a year of entries costs a few hundred reads, small
// enough to stay in the processor's cache while the slots are counted.
constexpr size_t BLOCK_SIZE = size_t{128} << 10;

// Reads the log's slots from a large block rather than one slot per call.
// The block goes back to the system with the reader: a rebuild leaves the
// idle daemon no bigger.
class SlotReader {
public:
    SlotReader(int fd, off_t start) : fd_(fd), offset_(start), block_(BLOCK_SIZE) {}

    bool ready() const { return block_.data() != nullptr; }

    // Makes at least `wanted` whole slots available where the file holds
    // them; false when not even one is (the end of the file, a failed read,
    // or a file that ends inside a slot).
    bool fill(size_t wanted) {
        if (end_ - position_ >= wanted * LOG_SLOT_SIZE)
            return true;
        const size_t kept = end_ - position_;
        std::memmove(block_.data(), block_.data() + position_, kept);
        position_ = 0;
        end_ = kept;
        while (end_ < wanted * LOG_SLOT_SIZE) {
            const ssize_t got = pread(fd_, block_.data() + end_, block_.size() - end_, offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            end_ += static_cast<size_t>(got);
            offset_ += got;
        }
        return end_ >= LOG_SLOT_SIZE;
    }

    size_t available() const { return (end_ - position_) / LOG_SLOT_SIZE; }
    const char* slots() const { return block_.data() + position_; }
    void skip(size_t count) { position_ += count * LOG_SLOT_SIZE; }

    bool next(UsageLogEntry& slot) {
        if (!fill(1))
            return false;
        std::memcpy(&slot, slots(), sizeof slot);
        skip(1);
        return true;
    }

private:
    int fd_;
    off_t offset_;
    platform::ScratchBlock block_;
    size_t position_ = 0;
    size_t end_ = 0;
};

// The period starts of one rebuild, compared with entry times as unsigned
// 32-bit numbers.
struct ReferenceTimes {
    uint32_t todayStart;
    uint32_t weekStart;
    uint32_t billStart;
};

void add(TrafficTotals& block, uint32_t category, uint64_t in, uint64_t out) {
    receivedOf(block, static_cast<int>(category)) += in;
    sentOf(block, static_cast<int>(category)) += out;
}

// Counts one decoded record in every block whose period it falls in.
void countRecord(UsageSummary& summary, const ReferenceTimes& times, uint32_t time, uint32_t category, uint64_t in,
                 uint64_t out) {
    if (category < CATEGORY_COUNT) {
        add(summary.allTime, category, in, out);
        if (time >= static_cast<uint32_t>(summary.sampleTime))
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

uint64_t wordsToCount(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

// The in and out counts per category of a run of compact entries, and the
// time of its last entry.
struct RunSums {
    uint64_t counts[CATEGORY_COUNT][2];
    uint32_t lastTime;
};

// Sums the longest run at the start of `bytes` (at most `slots` slots) of
// compact entries of the three categories whose times do not fall and stay
// below `limit`; returns its length. The sums stay in registers, one pair
// per category, picked by a branch that follows the log's steady rhythm of
// categories.
uint32_t scanRun(const char* bytes, uint32_t slots, uint32_t firstTime, uint64_t limit, RunSums& run) {
    uint64_t wifiIn = 0, wifiOut = 0, gprsIn = 0, gprsOut = 0, hotspotIn = 0, hotspotOut = 0;
    uint32_t previous = firstTime;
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
    run = RunSums{{{wifiIn, wifiOut}, {gprsIn, gprsOut}, {hotspotIn, hotspotOut}}, previous};
    return static_cast<uint32_t>((slot - bytes) / LOG_SLOT_SIZE);
}

// The fast path of the pass, for what nearly every log holds: compact
// entries of the three categories whose times do not fall, on the same side
// of the sample time so far and of each period start as the first of them.
// Such a run counts exactly as its records would one by one: all or none of
// it since boot and in each period, each category's last write time that of
// its last record there, and the sample time that of the last record when
// the run counts since boot. Counts the longest such run at the start of
// `bytes` (at most `slots` slots) and returns its length, 0 when the first
// slot must go the long way.
uint32_t countRun(UsageSummary& summary, const ReferenceTimes& times, const char* bytes, uint32_t slots) {
    UsageLogEntry first;
    std::memcpy(&first, bytes, sizeof first);
    const auto firstTime = static_cast<uint32_t>(first.time);
    const auto sampleTime = static_cast<uint32_t>(summary.sampleTime);
    const bool sinceBoot = firstTime >= sampleTime;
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
    const uint32_t length = scanRun(bytes, slots, firstTime, limit, run);
    if (length == 0)
        return 0;

    for (uint32_t category = 0; category < CATEGORY_COUNT; ++category) {
        const uint64_t* counts = run.counts[category];
        for (TrafficTotals* block : {&summary.allTime, sinceBoot ? &summary.sinceBoot : nullptr,
                                     inBill ? &summary.billingPeriod : nullptr, inToday ? &summary.today : nullptr,
                                     inWeek ? &summary.thisWeek : nullptr}) {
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
    if (sinceBoot)
        summary.sampleTime = static_cast<int32_t>(run.lastTime);
    return length;
}

// Decodes and counts one record the long way; false when it cannot be read
// as the appender writes records.
bool countNextRecord(SlotReader& reader, UsageSummary& summary, const ReferenceTimes& times, uint32_t& consumed) {
    UsageLogEntry first;
    if (!reader.next(first))
        return false;
    const bool in = (first.flags & ENTRY_IN) != 0;
    const bool out = (first.flags & ENTRY_OUT) != 0;
    uint64_t inCount;
    uint64_t outCount;
    if (in && out) {
        inCount = first.word0;
        outCount = first.word1;
        consumed += 1;
    } else if (out) {
        return false;  // an OUT half where a record should begin
    } else {
        // The IN half of a pair; its OUT half may lie behind the last counted
        // slot.
        inCount = wordsToCount(first.word0, first.word1);
        UsageLogEntry second;
        if (!reader.next(second))
            return false;
        // Nothing from a slot that is not this pair's OUT half counts.
        const bool matches = second.time == first.time && (second.flags & ENTRY_IN) == 0;
        outCount = matches ? wordsToCount(second.word0, second.word1) : 0;
        consumed += 2;
    }
    countRecord(summary, times, static_cast<uint32_t>(first.time), first.flags & ENTRY_CATEGORY_MASK, inCount,
                outCount);
    return true;
}

// One pass over the counted slots; false when they cannot be read as the
// appender writes them.
bool countEntries(UsageSummary& summary, const ReferenceTimes& times) {
    SlotReader reader(fileno(logFile), static_cast<off_t>(logHeader.headerSize));
    if (!reader.ready())
        return false;
    const uint32_t entryCount = logHeader.entryCount;
    uint32_t consumed = 0;
    while (consumed < entryCount) {
        if (!reader.fill(1))
            return false;
        const auto inBlock = static_cast<uint32_t>(reader.available());
        const uint32_t run = countRun(summary, times, reader.slots(), std::min(inBlock, entryCount - consumed));
        reader.skip(run);
        consumed += run;
        if (run == 0 && !countNextRecord(reader, summary, times, consumed))
            return false;
    }
    return true;
}

}  // namespace

int rebuildSummary(UsageSummary* summary) {
    if (summary == nullptr || logFile == nullptr || logHeader.entryCount == 0)
        return -1;

    // The same period starts as the sampler's rollover, so that a rebuilt
    // summary and a running one agree to the second.
    const PeriodStarts starts = periodStarts(platform::currentTime(), summary->weekStartDay, summary->billDay);
    const ReferenceTimes times{static_cast<uint32_t>(starts.todayStart), static_cast<uint32_t>(starts.weekStart),
                               static_cast<uint32_t>(starts.billStart)};
    summary->logEpoch = logHeader.epoch;
    if (!countEntries(*summary, times))
        return -1;

    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        summary->lastCounters.*COUNTERS[counter] = static_cast<uint32_t>(summary->sinceBoot.*COUNTERS[counter]);
    std::tm fields{};
    if (platform::localCalendar(summary->sampleTime, fields))
        summary->sampleDay = fields.tm_mday;
    return 0;
}
