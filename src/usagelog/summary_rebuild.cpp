#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "accounting/period_starts.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

namespace {

// Reads the log's slots one after another from a large block, so that a
// year of entries costs a few dozen reads rather than millions. The block is
// freed with the reader: a rebuild leaves the idle daemon no bigger.
class SlotReader {
public:
    SlotReader(int fd, off_t start) : fd_(fd), offset_(start), block_(new (std::nothrow) char[BLOCK_SIZE]) {}

    bool ready() const { return block_ != nullptr; }

    // The next whole slot; false at the end of the file, after a failed read,
    // or when the file ends inside a slot.
    bool next(UsageLogEntry& slot) {
        if (end_ - position_ < LOG_SLOT_SIZE && !refill())
            return false;
        std::memcpy(&slot, block_.get() + position_, sizeof slot);
        position_ += LOG_SLOT_SIZE;
        return true;
    }

private:
    static constexpr size_t BLOCK_SIZE = size_t{1} << 20;

    // Keeps the partial slot left in the block and reads on behind it.
    bool refill() {
        const size_t kept = end_ - position_;
        std::memmove(block_.get(), block_.get() + position_, kept);
        position_ = 0;
        end_ = kept;
        while (end_ < LOG_SLOT_SIZE) {
            const ssize_t got = pread(fd_, block_.get() + end_, BLOCK_SIZE - end_, offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
            offset_ += got;
        }
        return true;
    }

    int fd_;
    off_t offset_;
    std::unique_ptr<char[]> block_;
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

// One pass over the counted slots; false when they cannot be read as the
// appender writes them.
bool countEntries(UsageSummary& summary, const ReferenceTimes& times) {
    SlotReader reader(fileno(logFile), static_cast<off_t>(logHeader.headerSize));
    if (!reader.ready())
        return false;
    const uint32_t entryCount = logHeader.entryCount;
    uint32_t consumed = 0;
    UsageLogEntry first;
    UsageLogEntry second;
    while (consumed < entryCount) {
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
            // The IN half of a pair; its OUT half may lie behind the last
            // counted slot.
            inCount = wordsToCount(first.word0, first.word1);
            if (!reader.next(second))
                return false;
            // Nothing from a slot that is not this pair's OUT half counts.
            const bool matches = second.time == first.time && (second.flags & ENTRY_IN) == 0;
            outCount = matches ? wordsToCount(second.word0, second.word1) : 0;
            consumed += 2;
        }
        countRecord(summary, times, static_cast<uint32_t>(first.time), first.flags & ENTRY_CATEGORY_MASK, inCount,
                    outCount);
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
