#include "usagelog/usage_log.h"

#include <cstring>

#include "common/common.h"

FILE* logFile = nullptr;
UsageLogHeader logHeader{};

namespace {

long slotOffset(uint32_t slot) {
    return static_cast<long>(LOG_HEADER_SIZE) + static_cast<long>(LOG_SLOT_SIZE) * static_cast<long>(slot);
}

uint32_t lowWord(uint64_t count) {
    return static_cast<uint32_t>(count);
}

uint32_t highWord(uint64_t count) {
    return static_cast<uint32_t>(count >> 32);
}

UsageLogEntry makeEntry(int32_t time, uint32_t flags, uint32_t word0, uint32_t word1) {
    UsageLogEntry entry{};
    entry.time = time;
    entry.flags = static_cast<uint16_t>(flags);
    entry.word0 = word0;
    entry.word1 = word1;
    return entry;
}

void startNewHeader() {
    std::memset(&logHeader, 0, sizeof logHeader);
    logHeader.headerSize = LOG_HEADER_SIZE;
    logHeader.version = LOG_VERSION;
    logHeader.entryCount = 0;
    logHeader.epoch = bootTime();
}

// The header as it stands on disk, or a cleared image when there is none.
void readStoredHeader() {
    std::memset(&logHeader, 0, sizeof logHeader);
    FILE* stored = openDataFile(USAGE_LOG_NAME, "rb");
    if (stored == nullptr)
        return;
    // A short file fills only its own length; the rest of the image stays zero.
    static_cast<void>(std::fread(&logHeader, 1, sizeof logHeader, stored));
    std::fclose(stored);
}

// The count of slots in use, from the whole slots the file holds: a lone IN
// half at the end is a pair whose second half never reached the file.
uint32_t repairedEntryCount(uint32_t slotCount) {
    if (slotCount == 0)
        return 0;
    UsageLogEntry last{};
    if (std::fseek(logFile, slotOffset(slotCount - 1), SEEK_SET) != 0 ||
        std::fread(&last, sizeof last, 1, logFile) != 1)
        return slotCount;
    const bool loneInHalf = (last.flags & ENTRY_IN) != 0 && (last.flags & ENTRY_OUT) == 0;
    return loneInHalf ? slotCount - 1 : slotCount;
}

}  // namespace

int appendLogEntry(uint32_t category, int32_t time, uint64_t inCount, uint64_t outCount) {
    if (logFile == nullptr)
        return -1;
    if (std::fseek(logFile, slotOffset(logHeader.entryCount), SEEK_SET) != 0)
        return -1;

    UsageLogEntry slots[2];
    uint32_t slotsUsed;
    if (highWord(inCount) == 0 && highWord(outCount) == 0) {
        slots[0] = makeEntry(time, category + ENTRY_IN + ENTRY_OUT, lowWord(inCount), lowWord(outCount));
        slotsUsed = 1;
    } else {
        slots[0] = makeEntry(time, category + ENTRY_IN, lowWord(inCount), highWord(inCount));
        slots[1] = makeEntry(time, category + ENTRY_OUT, lowWord(outCount), highWord(outCount));
        slotsUsed = 2;
    }
    // One write of the whole record, so that a pair is never split by the
    // stream's own buffering.
    if (std::fwrite(slots, sizeof(UsageLogEntry) * slotsUsed, 1, logFile) != 1)
        return -1;
    std::fflush(logFile);
    logHeader.entryCount += slotsUsed;
    return 0;
}

int openUsageLog() {
    readStoredHeader();
    const bool accepted = logHeader.headerSize == LOG_HEADER_SIZE && logHeader.version == LOG_VERSION;
    if (accepted) {
        logFile = openDataFile(USAGE_LOG_NAME, "rb+");
    } else {
        startNewHeader();
        logFile = openDataFile(USAGE_LOG_NAME, "wb+");
        if (logFile == nullptr)
            return -1;
        std::fwrite(&logHeader, sizeof logHeader, 1, logFile);
        std::fflush(logFile);
    }
    if (logFile == nullptr)
        return -1;

    if (std::fseek(logFile, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell(logFile);
    if (size < static_cast<long>(LOG_HEADER_SIZE))
        return -1;

    const auto slotCount = static_cast<uint32_t>((size - LOG_HEADER_SIZE) / LOG_SLOT_SIZE);
    if (slotCount != logHeader.entryCount)
        logHeader.entryCount = repairedEntryCount(slotCount);
    return 0;
}

void closeUsageLog() {
    if (logFile == nullptr)
        return;
    std::fseek(logFile, 0, SEEK_SET);
    std::fwrite(&logHeader, sizeof logHeader, 1, logFile);
    std::fflush(logFile);
    std::fclose(logFile);
    logFile = nullptr;
}
