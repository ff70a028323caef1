/*
 * Reads the usage log in two stages: readLogLayout learns the header verdict, the whole slots, the
 * stray bytes and a repaired entry count, reading only the header and at most the last slot.
 * UsageLogReader::open keeps that layout and the source. decode then walks the counted slots
 * through a cached block of up to BLOCK_SLOTS slots, joins pairs with decodeRecord, and collects
 * each record's notes in a StepDamage that hands the record and then its notes, sorted by slot, to
 * a LogSink. lastRecordsStart decodes only a window at the end with a sink that keeps record
 * starts. decodeWholeLog and readUsageLog gather everything into a DecodedLog.
 */
#include "usagelog/log_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "accounting/usage_summary.h"
#include "common/data_folder.h"
#include "common/text_format.h"

namespace {

// Slots read at a time: 256 KiB.
constexpr size_t BLOCK_SLOTS = 16384;

// The header, then fixed-size slots: slot 3 begins at LOG_HEADER_SIZE + 3 × LOG_SLOT_SIZE,
// computed in 64 bits.
uint64_t slotOffset(uint64_t index) {
    return LOG_HEADER_SIZE + index * LOG_SLOT_SIZE;
}

// The damage found while one record is read, handed on after it in slot
// order: a pair's notes about its second slot are found before the note
// about its category.
class StepDamage {
public:
    void add(size_t slot, bool stopsRebuild, std::string text) {
        entries_.push_back(LogDamage{slot, stopsRebuild, std::move(text)});
    }
    // The record goes first, then its notes. The sort is stable, so notes on one slot keep the
    // order they were added in. For a pair at slot 10, the note on slot 11 from notePairOutHalf is
    // added before noteCategory's note on slot 10, and the sort puts slot 10 first. Clearing
    // starts the next record with no notes.
    void handTo(LogSink& sink, const LogRecord* record) {
        if (record != nullptr)
            sink.record(*record);
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const LogDamage& a, const LogDamage& b) { return a.slot < b.slot; });
        for (const LogDamage& entry : entries_)
            sink.damage(entry);
        entries_.clear();
    }

private:
    std::vector<LogDamage> entries_;
};

// Flag bits the log never writes: the rebuild looks past them.
void noteUnknownBits(StepDamage& damage, size_t index, const UsageLogEntry& slot) {
    // The AND promotes to int, so the cast brings the result back to the 16 bits of the flags.
    const auto unknown = static_cast<uint16_t>(slot.flags & ~(ENTRY_IN | ENTRY_OUT | ENTRY_CATEGORY_MASK));
    if (unknown != 0)
        damage.add(index, false,
                   formatText("flags 0x%04x carry bits 0x%04x that the log never writes: ignored", slot.flags,
                              unknown));
}

void noteCategory(StepDamage& damage, size_t index, uint32_t category) {
    if (category >= CATEGORY_COUNT)
        damage.add(index, false,
                   formatText("category %" PRIu32 " is none of wifi, cellular, hotspot: counted in no category",
                              category));
}

// What decodeRecord makes of the second slot of the pair whose IN half
// `first` stands at `index`, where that is not what the appender wrote.
void notePairOutHalf(StepDamage& damage, size_t index, const UsageLogEntry& first, const UsageLogEntry& second) {
    // The checks stop at the first that applies, so a second slot gets at most one note. The first
    // two cases give an out count of 0; the last is still read as the OUT half.
    if (second.time != first.time) {
        damage.add(index + 1, false,
                   formatText("the OUT half has another time (%" PRId32 ", not %" PRId32 "): the pair's out count is 0",
                              second.time, first.time));
        return;
    }
    if ((second.flags & ENTRY_IN) != 0) {
        damage.add(index + 1, false,
                   formatText("slot %zu is not an OUT half (flags 0x%04x): the pair's out count is 0", index + 1,
                              second.flags));
        return;
    }
    if ((second.flags & ENTRY_OUT) == 0 || (second.flags & ENTRY_CATEGORY_MASK) != (first.flags & ENTRY_CATEGORY_MASK))
        damage.add(index + 1, false,
                   formatText("flags 0x%04x, yet read as the OUT half of the pair at slot %zu", second.flags, index));
}

// Keeps all of the decoding.
class WholeLog : public LogSink {
public:
    explicit WholeLog(DecodedLog& log) : log_(log) {}
    void record(const LogRecord& record) override { log_.records.push_back(record); }
    void damage(const LogDamage& damage) override { log_.damage.push_back(damage); }

private:
    DecodedLog& log_;
};

// The first slots of the records it is handed.
class RecordStarts : public LogSink {
public:
    void record(const LogRecord& record) override { starts.push_back(record.slot); }
    void damage(const LogDamage&) override {}
    std::vector<size_t> starts;
};

}  // namespace

// pread does not move the descriptor's offset, so each retry asks at offset + got. An interrupted
// read is retried, and a read of 0 bytes means the file ended early.
int readAllAt(int fd, uint64_t offset, uint8_t* into, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// A positive result is an errno, a negative one a file that ended early.
bool DescriptorSource::readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const {
    const int failure = readAllAt(fd_, offset, into, length);
    // The daemon runs the alert thread: errno's number, not strerror's
    // shared text.
    if (failure > 0)
        error = "cannot read " + name_ + ": errno " + std::to_string(failure);
    else if (failure < 0)
        error = name_ + " became shorter while it was read";
    return failure == 0;
}

LogHeaderVerdict judgeLogHeader(const UsageLogHeader& header) {
    const bool sizeMatches = header.headerSize == LOG_HEADER_SIZE;
    const bool versionMatches = header.version == LOG_VERSION;
    if (sizeMatches && versionMatches)
        return LogHeaderVerdict::accepted;
    // With one of the two words right it is a damaged log, still worth
    // reading; with neither the file is something else altogether.
    return sizeMatches || versionMatches ? LogHeaderVerdict::damagedButReadable : LogHeaderVerdict::notALog;
}

// slotCount keeps the low 32 bits of wholeSlots, while the comparison uses all 64. Example: 5
// whole slots, a stored count of 4, and slot 4 a lone IN half give countedSlots 4 and
// countRepaired true. `count` is set before the read, so a failed read leaves every whole slot
// counted.
bool countLogSlots(const LogSource& source, uint64_t wholeSlots, uint32_t storedCount, LogCount& count,
                   std::string& error) {
    const auto slotCount = static_cast<uint32_t>(wholeSlots);
    count = LogCount{slotCount, wholeSlots != storedCount};
    if (!count.countRepaired || slotCount == 0)
        return true;
    UsageLogEntry last;
    if (!source.readAt(slotOffset(slotCount - 1), reinterpret_cast<uint8_t*>(&last), sizeof last, error))
        return false;
    if (isLoneInHalf(last))
        count.countedSlots = slotCount - 1;
    return true;
}

// The header goes through a byte buffer and memcpy, so the struct is never read from unaligned
// bytes. Example: a file of LOG_HEADER_SIZE + 2 × LOG_SLOT_SIZE + 3 bytes gives 2 whole slots and
// 3 stray bytes.
bool readLogLayout(const LogSource& source, LogLayout& layout, std::string& error) {
    layout = LogLayout{};
    layout.fileSize = static_cast<size_t>(source.size());
    if (layout.fileSize < LOG_HEADER_SIZE) {
        error = formatText("%s is not a usage log: %zu bytes, shorter than the %" PRIu32 "-byte header",
                           source.name().c_str(), layout.fileSize, LOG_HEADER_SIZE);
        return false;
    }
    uint8_t headerBytes[sizeof layout.header];
    if (!source.readAt(0, headerBytes, sizeof headerBytes, error))
        return false;
    std::memcpy(&layout.header, headerBytes, sizeof layout.header);
    const LogHeaderVerdict verdict = judgeLogHeader(layout.header);
    if (verdict == LogHeaderVerdict::notALog) {
        error = formatText("%s is not a usage log: header size %" PRIu32 ", version %" PRIu32
                           " (a usage log has %" PRIu32 " and %" PRIu32 ")",
                           source.name().c_str(), layout.header.headerSize, layout.header.version, LOG_HEADER_SIZE,
                           LOG_VERSION);
        return false;
    }
    layout.headerAccepted = verdict == LogHeaderVerdict::accepted;
    layout.wholeSlots = (layout.fileSize - LOG_HEADER_SIZE) / LOG_SLOT_SIZE;
    layout.strayBytes = (layout.fileSize - LOG_HEADER_SIZE) % LOG_SLOT_SIZE;
    LogCount count;
    if (!countLogSlots(source, layout.wholeSlots, layout.header.entryCount, count, error))
        return false;
    layout.countedSlots = count.countedSlots;
    layout.countRepaired = count.countRepaired;
    return true;
}

// A compact entry carries its in and out counts in word0 and word1 directly; a pair builds each
// count from two words. slots[1] is touched only for a pair, so one slot is enough for a compact
// entry.
LogRecord decodeRecord(size_t index, const UsageLogEntry* slots) {
    const UsageLogEntry& first = slots[0];
    if (isCompactEntry(first))
        return LogRecord{index, first.time, entryCategory(first), first.word0, first.word1, false};
    const UsageLogEntry& second = slots[1];
    const uint64_t out = isOutHalfOf(first, second) ? wordsToCount(second.word0, second.word1) : 0;
    return LogRecord{index, first.time, entryCategory(first), wordsToCount(first.word0, first.word1), out, true};
}

// Setting blockSlots_ to 0 keeps a block from an earlier source from being taken as this one's.
bool UsageLogReader::open(const LogSource& source, std::string& error) {
    source_ = &source;
    blockSlots_ = 0;
    return readLogLayout(source, layout_, error);
}

// `index` must be below wholeSlots. A miss reads up to BLOCK_SLOTS slots from `index`, cut at the
// file's end: with 20000 whole slots, index 16384 reads 3616. blockSlots_ is zeroed before the
// read, so after a failed read no block counts as held.
bool UsageLogReader::slotAt(size_t index, UsageLogEntry& slot, std::string& error) {
    if (index < blockFirst_ || index >= blockFirst_ + blockSlots_) {
        const size_t count = std::min(BLOCK_SLOTS, layout_.wholeSlots - index);
        block_.resize(count * LOG_SLOT_SIZE);
        blockSlots_ = 0;
        if (!source_->readAt(slotOffset(index), block_.data(), block_.size(), error))
            return false;
        blockFirst_ = index;
        blockSlots_ = count;
    }
    std::memcpy(&slot, block_.data() + (index - blockFirst_) * LOG_SLOT_SIZE, sizeof slot);
    return true;
}

// The header note is added only when decoding starts at slot 0. A keepGoing of false ends the
// decoding with true, not as a failure.
bool UsageLogReader::decode(LogSink& sink, std::string& error, size_t fromSlot) {
    const LogLayout& log = layout_;
    StepDamage damage;
    if (!log.headerAccepted && fromSlot == 0)
        damage.add(0, true,
                   formatText("header size %" PRIu32 ", version %" PRIu32 ": the daemon would set this log aside as %s "
                              "and start a new one; its slots are read here as if it kept it",
                              log.header.headerSize, log.header.version, DAMAGED_LOG_NAME));

    size_t consumed = fromSlot;
    bool cutOff = false;  // a pair's IN half was the file's last slot
    while (consumed < log.countedSlots && !cutOff) {
        if (!sink.keepGoing())
            return true;
        const size_t index = consumed;
        UsageLogEntry slots[2];
        if (!slotAt(index, slots[0], error))
            return false;
        const UsageLogEntry& first = slots[0];
        noteUnknownBits(damage, index, first);
        const uint32_t length = recordSlots(first);
        // No record can begin here. The notes are handed on with no record, and the walk moves one
        // slot on to read the rest.
        if (length == 0) {
            damage.add(index, true,
                       formatText("an OUT half where a record begins (flags 0x%04x): a rebuild fails here",
                                  first.flags));
            damage.handTo(sink, nullptr);
            consumed += 1;
            continue;
        }
        if (length == 2) {
            if ((first.flags & ENTRY_IN) == 0)
                damage.add(index, false,
                           formatText("flags 0x%04x carry neither IN nor OUT: read as the IN half of a pair",
                                      first.flags));
            // The OUT half is checked against the whole slots, not the counted ones, so a pair may
            // take an uncounted last slot as its second half.
            if (index + 1 >= log.wholeSlots) {
                damage.add(index, true,
                           "the IN half of a pair with no OUT half before the file's end: a rebuild fails here");
                // Ends the loop. This slot's notes stay in `damage` and go out in the final
                // handTo.
                cutOff = true;
                continue;
            }
            if (!slotAt(index + 1, slots[1], error))
                return false;
            notePairOutHalf(damage, index, first, slots[1]);
        }
        const LogRecord record = decodeRecord(index, slots);
        consumed += length;
        noteCategory(damage, index, record.category);
        damage.handTo(sink, &record);
    }

    // Start-up leaves out of the count only a lone IN half at the file's
    // end, which a pair before it may still have read as its second half.
    if (!cutOff && consumed < log.wholeSlots)
        damage.add(consumed, false,
                   "an IN half whose OUT half never reached the file, beyond the counted slots: not counted "
                   "(the next record overwrites it)");
    if (log.strayBytes != 0)
        damage.add(log.wholeSlots, false,
                   formatText("%zu stray bytes after the last whole slot: never read", log.strayBytes));
    // Flushes the end-of-file notes, and those of a cut-off pair.
    damage.handTo(sink, nullptr);
    return true;
}

// Slot 0 and slots at or past the count are returned as given. An OUT half that follows an IN half
// is that pair's second slot: with slot 6 an IN half and slot 7 an OUT half, 7 gives 8.
bool UsageLogReader::recordStartFrom(size_t slot, size_t& start, std::string& error) {
    start = slot;
    if (slot == 0 || slot >= layout_.countedSlots)
        return true;
    UsageLogEntry entry;
    UsageLogEntry before;
    if (!slotAt(slot, entry, error) || !slotAt(slot - 1, before, error))
        return false;
    if (isStrayOutHalf(entry) && isLoneInHalf(before))
        start = slot + 1;
    return true;
}

bool UsageLogReader::lastRecordsStart(size_t count, size_t notBefore, size_t& slot, std::string& error) {
    // A record takes one slot or two: the last 2 x count slots hold them.
    const size_t counted = layout_.countedSlots;
    // The window never exceeds `counted`, so counted - window cannot wrap. With 100 counted slots
    // and a count of 10, decoding starts at slot 80 (or notBefore, if later), moved past an OUT
    // half.
    const size_t window = count > counted / 2 ? counted : 2 * count;
    size_t from = 0;
    if (!recordStartFrom(std::max(notBefore, counted - window), from, error))
        return false;
    RecordStarts starts;
    if (!decode(starts, error, from))
        return false;
    // With 14 starts found and a count of 10, this is starts[4]. With no more starts than the
    // count, the window's own start is the answer.
    slot = starts.starts.size() > count ? starts.starts[starts.starts.size() - count] : from;
    return true;
}

bool decodeWholeLog(UsageLogReader& reader, DecodedLog& log, std::string& error) {
    log = DecodedLog{};
    // Only the LogLayout part of `log` takes the reader's layout; the records and damage are left
    // empty for the sink.
    static_cast<LogLayout&>(log) = reader.layout();
    WholeLog whole(log);
    return reader.decode(whole, error);
}

bool readUsageLog(const LogSource& source, DecodedLog& log, std::string& error) {
    log = DecodedLog{};
    UsageLogReader reader;
    return reader.open(source, error) && decodeWholeLog(reader, log, error);
}

// The first stopping note in decoding order, so the earliest slot at which a rebuild fails.
const LogDamage* firstStop(const DecodedLog& log) {
    for (const LogDamage& damage : log.damage) {
        if (damage.stopsRebuild)
            return &damage;
    }
    return nullptr;
}
