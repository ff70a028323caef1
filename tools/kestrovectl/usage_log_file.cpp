#include "usage_log_file.h"
#include "common/data_folder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accounting/usage_summary.h"
#include "output_format.h"

namespace {

// Slots read at a time: 256 KiB.
constexpr size_t BLOCK_SLOTS = 16384;

// The damage found while one record is read, handed on after it in slot
// order: a pair's notes about its second slot are found before the note
// about its category.
class StepDamage {
public:
    void add(size_t slot, bool stopsRebuild, std::string text) {
        entries_.push_back(LogDamage{slot, stopsRebuild, std::move(text)});
    }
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

// The OUT half of the pair whose IN half `first` stands at `index`. The
// second slot counts only as this pair's OUT half: the same time and no IN
// bit. Its category and OUT bit are not looked at.
uint64_t pairOutCount(StepDamage& damage, size_t index, const UsageLogEntry& first, const UsageLogEntry& second) {
    if (second.time != first.time) {
        damage.add(index + 1, false,
                   formatText("the OUT half has another time (%" PRId32 ", not %" PRId32 "): the pair's out count is 0",
                              second.time, first.time));
        return 0;
    }
    if ((second.flags & ENTRY_IN) != 0) {
        damage.add(index + 1, false,
                   formatText("slot %zu is not an OUT half (flags 0x%04x): the pair's out count is 0", index + 1,
                              second.flags));
        return 0;
    }
    if ((second.flags & ENTRY_OUT) == 0 || (second.flags & ENTRY_CATEGORY_MASK) != (first.flags & ENTRY_CATEGORY_MASK))
        damage.add(index + 1, false,
                   formatText("flags 0x%04x, yet read as the OUT half of the pair at slot %zu", second.flags, index));
    return wordsToCount(second.word0, second.word1);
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

}  // namespace

std::string defaultUsageLogPath() {
    return dataFolderPath(USAGE_LOG_NAME);
}

bool UsageLogReader::open(const std::string& path, std::string& error) {
    path_ = path;
    layout_ = LogLayout{};
    blockSlots_ = 0;
    if (!file_.open(path, error))
        return false;
    if (file_.size() > USAGE_LOG_SIZE_CAP) {
        error = formatText("%s is larger than %zu bytes, more than such a file ever holds", path.c_str(),
                           USAGE_LOG_SIZE_CAP);
        return false;
    }
    LogLayout& log = layout_;
    log.fileSize = static_cast<size_t>(file_.size());
    if (log.fileSize < LOG_HEADER_SIZE) {
        error = formatText("%s is not a usage log: %zu bytes, shorter than the %" PRIu32 "-byte header", path.c_str(),
                           log.fileSize, LOG_HEADER_SIZE);
        return false;
    }
    uint8_t headerBytes[sizeof log.header];
    if (!file_.readAt(0, headerBytes, sizeof headerBytes, error))
        return false;
    std::memcpy(&log.header, headerBytes, sizeof log.header);
    const bool sizeMatches = log.header.headerSize == LOG_HEADER_SIZE;
    const bool versionMatches = log.header.version == LOG_VERSION;
    // With neither word right the file is something else altogether; with
    // one of them it is a damaged log, still worth reading.
    if (!sizeMatches && !versionMatches) {
        error = formatText("%s is not a usage log: header size %" PRIu32 ", version %" PRIu32
                           " (a usage log has %" PRIu32 " and %" PRIu32 ")",
                           path.c_str(), log.header.headerSize, log.header.version, LOG_HEADER_SIZE, LOG_VERSION);
        return false;
    }
    log.headerAccepted = sizeMatches && versionMatches;
    log.wholeSlots = (log.fileSize - LOG_HEADER_SIZE) / LOG_SLOT_SIZE;
    log.strayBytes = (log.fileSize - LOG_HEADER_SIZE) % LOG_SLOT_SIZE;

    // The entry count as the daemon's start-up brings it into line with
    // the whole slots of the file: a lone IN half at the end is a pair whose
    // second half never reached the file, and stays out of the count.
    const auto slotCount = static_cast<uint32_t>(log.wholeSlots);
    log.countedSlots = slotCount;
    if (slotCount != log.header.entryCount && slotCount != 0) {
        UsageLogEntry last;
        if (!slotAt(slotCount - 1, last, error))
            return false;
        if (isLoneInHalf(last))
            log.countedSlots = slotCount - 1;
    }
    log.countRepaired = log.wholeSlots != log.header.entryCount;
    return true;
}

bool UsageLogReader::slotAt(size_t index, UsageLogEntry& slot, std::string& error) {
    if (index < blockFirst_ || index >= blockFirst_ + blockSlots_) {
        const size_t count = std::min(BLOCK_SLOTS, layout_.wholeSlots - index);
        block_.resize(count * LOG_SLOT_SIZE);
        blockSlots_ = 0;
        if (!file_.readAt(LOG_HEADER_SIZE + uint64_t{index} * LOG_SLOT_SIZE, block_.data(), block_.size(), error))
            return false;
        blockFirst_ = index;
        blockSlots_ = count;
    }
    std::memcpy(&slot, block_.data() + (index - blockFirst_) * LOG_SLOT_SIZE, sizeof slot);
    return true;
}

// Decodes the counted slots as the rebuild does, one record at a time. Where
// the rebuild would stop, the reading goes on past the slot that stopped it,
// so that the rest of the log is still shown.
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
        UsageLogEntry first;
        if (!slotAt(index, first, error))
            return false;
        noteUnknownBits(damage, index, first);
        if (isStrayOutHalf(first)) {
            damage.add(index, true,
                       formatText("an OUT half where a record begins (flags 0x%04x): a rebuild fails here",
                                  first.flags));
            damage.handTo(sink, nullptr);
            consumed += 1;
            continue;
        }
        LogRecord record{index, first.time, entryCategory(first), 0, 0, false};
        if (isCompactEntry(first)) {
            record.in = first.word0;
            record.out = first.word1;
            consumed += 1;
        } else {
            // An IN half, or a slot with neither bit read as one.
            if ((first.flags & ENTRY_IN) == 0)
                damage.add(index, false,
                           formatText("flags 0x%04x carry neither IN nor OUT: read as the IN half of a pair",
                                      first.flags));
            if (index + 1 >= log.wholeSlots) {
                damage.add(index, true,
                           "the IN half of a pair with no OUT half before the file's end: a rebuild fails here");
                cutOff = true;
                continue;
            }
            UsageLogEntry second;
            if (!slotAt(index + 1, second, error))
                return false;
            record.in = wordsToCount(first.word0, first.word1);
            record.out = pairOutCount(damage, index, first, second);
            record.pair = true;
            consumed += 2;
        }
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
    damage.handTo(sink, nullptr);
    return true;
}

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

namespace {

// The first slots of the records it is handed.
class RecordStarts : public LogSink {
public:
    void record(const LogRecord& record) override { starts.push_back(record.slot); }
    void damage(const LogDamage&) override {}
    std::vector<size_t> starts;
};

}  // namespace

bool UsageLogReader::lastRecordsStart(size_t count, size_t notBefore, size_t& slot, std::string& error) {
    // A record takes one slot or two: the last 2 x count slots hold them.
    const size_t counted = layout_.countedSlots;
    const size_t window = count > counted / 2 ? counted : 2 * count;
    size_t from = 0;
    if (!recordStartFrom(std::max(notBefore, counted - window), from, error))
        return false;
    RecordStarts starts;
    if (!decode(starts, error, from))
        return false;
    slot = starts.starts.size() > count ? starts.starts[starts.starts.size() - count] : from;
    return true;
}

bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error) {
    log = DecodedLog{};
    UsageLogReader reader;
    if (!reader.open(path, error))
        return false;
    static_cast<LogLayout&>(log) = reader.layout();
    WholeLog whole(log);
    return reader.decode(whole, error);
}

const LogDamage* firstStop(const DecodedLog& log) {
    for (const LogDamage& damage : log.damage) {
        if (damage.stopsRebuild)
            return &damage;
    }
    return nullptr;
}
