#include "usage_log_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accounting/usage_summary.h"
#include "data_files.h"

namespace {

// Formatted text of any length: the lines name paths.
std::string format(const char* pattern, auto... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

uint64_t wordsToCount(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

bool isLoneInHalf(const UsageLogEntry& slot) {
    return (slot.flags & ENTRY_IN) != 0 && (slot.flags & ENTRY_OUT) == 0;
}

// The slots of the file, read on demand from its bytes.
class Slots {
public:
    explicit Slots(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    UsageLogEntry at(size_t index) const {
        UsageLogEntry slot;
        std::memcpy(&slot, bytes_.data() + LOG_HEADER_SIZE + index * LOG_SLOT_SIZE, sizeof slot);
        return slot;
    }

private:
    const std::vector<uint8_t>& bytes_;
};

// The entry count as the daemon's start-up brings it into line with the
// whole slots of the file: a lone IN half at the end is a pair whose second
// half never reached the file, and stays out of the count.
uint32_t countAtStart(uint32_t stored, size_t wholeSlots, const Slots& slots) {
    const auto slotCount = static_cast<uint32_t>(wholeSlots);
    if (slotCount == stored || slotCount == 0)
        return slotCount;
    return isLoneInHalf(slots.at(slotCount - 1)) ? slotCount - 1 : slotCount;
}

void addDamage(DecodedLog& log, size_t slot, bool stopsRebuild, std::string text) {
    log.damage.push_back(LogDamage{slot, stopsRebuild, std::move(text)});
}

// Flag bits the log never writes: the rebuild looks past them.
void noteUnknownBits(DecodedLog& log, size_t index, const UsageLogEntry& slot) {
    const auto unknown = static_cast<uint16_t>(slot.flags & ~(ENTRY_IN | ENTRY_OUT | ENTRY_CATEGORY_MASK));
    if (unknown != 0)
        addDamage(log, index, false, format("flags 0x%04x carry bits 0x%04x that the log never writes: ignored",
                                            slot.flags, unknown));
}

void noteCategory(DecodedLog& log, size_t index, uint32_t category) {
    if (category >= CATEGORY_COUNT)
        addDamage(log, index, false,
                  format("category %" PRIu32 " is none of wifi, cellular, hotspot: counted in no category", category));
}

// Reads the pair whose IN half stands at `index` (a slot with neither bit
// is read as one too); false when the file ends before its second half.
bool readPair(DecodedLog& log, const Slots& slots, size_t index, const UsageLogEntry& first, LogRecord& record) {
    if ((first.flags & (ENTRY_IN | ENTRY_OUT)) == 0)
        addDamage(log, index, false,
                  format("flags 0x%04x carry neither IN nor OUT: read as the IN half of a pair", first.flags));
    record.in = wordsToCount(first.word0, first.word1);
    record.pair = true;
    if (index + 1 >= log.wholeSlots) {
        addDamage(log, index, true,
                  "the IN half of a pair with no OUT half before the file's end: a rebuild fails here");
        return false;
    }
    // The second slot counts only as this pair's OUT half: the same time and
    // no IN bit. Its category and OUT bit are not looked at.
    const UsageLogEntry second = slots.at(index + 1);
    if (second.time != first.time) {
        addDamage(log, index + 1, false,
                  format("the OUT half has another time (%" PRId32 ", not %" PRId32 "): the pair's out count is 0",
                         second.time, first.time));
        record.out = 0;
    } else if ((second.flags & ENTRY_IN) != 0) {
        addDamage(log, index + 1, false,
                  format("slot %zu is not an OUT half (flags 0x%04x): the pair's out count is 0", index + 1,
                         second.flags));
        record.out = 0;
    } else {
        if ((second.flags & ENTRY_OUT) == 0 ||
            (second.flags & ENTRY_CATEGORY_MASK) != (first.flags & ENTRY_CATEGORY_MASK))
            addDamage(log, index + 1, false,
                      format("flags 0x%04x, yet read as the OUT half of the pair at slot %zu", second.flags, index));
        record.out = wordsToCount(second.word0, second.word1);
    }
    return true;
}

// Decodes the counted slots as the rebuild does, one record at a time. Where
// the rebuild would stop, the reading goes on past the slot that stopped it,
// so that the rest of the log is still shown.
void decodeRecords(DecodedLog& log, const Slots& slots) {
    size_t consumed = 0;
    while (consumed < log.countedSlots) {
        const size_t index = consumed;
        const UsageLogEntry first = slots.at(index);
        const bool in = (first.flags & ENTRY_IN) != 0;
        const bool out = (first.flags & ENTRY_OUT) != 0;
        noteUnknownBits(log, index, first);
        if (out && !in) {
            addDamage(log, index, true,
                      format("an OUT half where a record begins (flags 0x%04x): a rebuild fails here", first.flags));
            consumed += 1;
            continue;
        }
        LogRecord record{index, first.time, static_cast<uint32_t>(first.flags & ENTRY_CATEGORY_MASK), 0, 0, false};
        if (in && out) {
            record.in = first.word0;
            record.out = first.word1;
            consumed += 1;
        } else {
            if (!readPair(log, slots, index, first, record))
                return;
            consumed += 2;
        }
        noteCategory(log, index, record.category);
        log.records.push_back(record);
    }

    // Start-up leaves out of the count only a lone IN half at the file's
    // end, which a pair before it may still have read as its second half.
    if (consumed < log.wholeSlots)
        addDamage(log, consumed, false,
                  "an IN half whose OUT half never reached the file, beyond the counted slots: not counted "
                  "(the next record overwrites it)");
}

}  // namespace

std::string defaultUsageLogPath() {
    return dataFolderPath(USAGE_LOG_NAME);
}

bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error) {
    log = DecodedLog{};
    std::vector<uint8_t> bytes;
    if (!readRegularFile(path, USAGE_LOG_SIZE_CAP, bytes, error))
        return false;
    log.fileSize = bytes.size();
    if (bytes.size() < LOG_HEADER_SIZE) {
        error = format("%s is not a usage log: %zu bytes, shorter than the %" PRIu32 "-byte header", path.c_str(),
                       bytes.size(), LOG_HEADER_SIZE);
        return false;
    }
    std::memcpy(&log.header, bytes.data(), sizeof log.header);
    const bool sizeMatches = log.header.headerSize == LOG_HEADER_SIZE;
    const bool versionMatches = log.header.version == LOG_VERSION;
    // With neither word right the file is something else altogether; with
    // one of them it is a damaged log, still worth reading.
    if (!sizeMatches && !versionMatches) {
        error = format("%s is not a usage log: header size %" PRIu32 ", version %" PRIu32 " (a usage log has %" PRIu32
                       " and %" PRIu32 ")",
                       path.c_str(), log.header.headerSize, log.header.version, LOG_HEADER_SIZE, LOG_VERSION);
        return false;
    }
    log.headerAccepted = sizeMatches && versionMatches;
    log.wholeSlots = (bytes.size() - LOG_HEADER_SIZE) / LOG_SLOT_SIZE;
    log.strayBytes = (bytes.size() - LOG_HEADER_SIZE) % LOG_SLOT_SIZE;
    if (!log.headerAccepted)
        addDamage(log, 0, true,
                  format("header size %" PRIu32 ", version %" PRIu32 ": the daemon would set this log aside as %s "
                         "and start a new one; its slots are read here as if it kept it",
                         log.header.headerSize, log.header.version, DAMAGED_LOG_NAME));

    const Slots slots(bytes);
    log.countedSlots = countAtStart(log.header.entryCount, log.wholeSlots, slots);
    log.countRepaired = log.wholeSlots != log.header.entryCount;
    decodeRecords(log, slots);
    if (log.strayBytes != 0)
        addDamage(log, log.wholeSlots, false,
                  format("%zu stray bytes after the last whole slot: never read", log.strayBytes));
    std::stable_sort(log.damage.begin(), log.damage.end(),
                     [](const LogDamage& a, const LogDamage& b) { return a.slot < b.slot; });
    return true;
}

const LogDamage* firstStop(const DecodedLog& log) {
    for (const LogDamage& damage : log.damage) {
        if (damage.stopsRebuild)
            return &damage;
    }
    return nullptr;
}
