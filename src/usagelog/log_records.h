// The byte layout of the usage log "00001.dat" and how its slots are read:
// one definition for the daemon, which writes and rebuilds from it, and for
// kestrovectl, which decodes it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t LOG_HEADER_SIZE = 64;
inline constexpr uint32_t LOG_VERSION = 16;
inline constexpr uint32_t LOG_SLOT_SIZE = 16;

// Flag bits of an entry; the low four bits hold the Category.
inline constexpr uint16_t ENTRY_IN = 0x10;
inline constexpr uint16_t ENTRY_OUT = 0x20;
inline constexpr uint16_t ENTRY_CATEGORY_MASK = 0x0f;

// Slot of the usage log at which the records of a boot begin, when that is
// not known: the records since the boot are then told by their times.
inline constexpr uint32_t BOOT_SLOT_UNKNOWN = UINT32_MAX;

struct UsageLogHeader {
    uint32_t headerSize;
    uint32_t version;
    uint32_t entryCount;  // slots in use; a pair counts as two
    int32_t epoch;
    uint8_t reserved[48];
};
static_assert(sizeof(UsageLogHeader) == LOG_HEADER_SIZE);
static_assert(offsetof(UsageLogHeader, headerSize) == 0);
static_assert(offsetof(UsageLogHeader, version) == 4);
static_assert(offsetof(UsageLogHeader, entryCount) == 8);
static_assert(offsetof(UsageLogHeader, epoch) == 12);
static_assert(offsetof(UsageLogHeader, reserved) == 16);

// A compact entry holds both counts whole; a count of 2^32 or more makes a
// pair: an IN half (low word, high word of the in count) followed by an OUT
// half (the same for the out count).
struct UsageLogEntry {
    int32_t time;
    uint16_t flags;
    uint16_t reserved;
    uint32_t word0;
    uint32_t word1;
};
static_assert(sizeof(UsageLogEntry) == LOG_SLOT_SIZE);
static_assert(offsetof(UsageLogEntry, time) == 0);
static_assert(offsetof(UsageLogEntry, flags) == 4);
static_assert(offsetof(UsageLogEntry, reserved) == 6);
static_assert(offsetof(UsageLogEntry, word0) == 8);
static_assert(offsetof(UsageLogEntry, word1) == 12);

// How the slots read. Where a record begins, a slot with both IN and OUT is
// a compact entry, an OUT half alone cannot begin a record, and any other
// slot (an IN half, or one with neither bit) is read as the IN half of a
// pair.
inline uint64_t wordsToCount(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

inline uint32_t entryCategory(const UsageLogEntry& slot) {
    return slot.flags & ENTRY_CATEGORY_MASK;
}

inline bool isCompactEntry(const UsageLogEntry& slot) {
    return (slot.flags & ENTRY_IN) != 0 && (slot.flags & ENTRY_OUT) != 0;
}

inline bool isStrayOutHalf(const UsageLogEntry& slot) {
    return (slot.flags & ENTRY_IN) == 0 && (slot.flags & ENTRY_OUT) != 0;
}

// An IN half as the appender writes it; at the file's end, a pair whose OUT
// half never reached the file.
inline bool isLoneInHalf(const UsageLogEntry& slot) {
    return (slot.flags & ENTRY_IN) != 0 && (slot.flags & ENTRY_OUT) == 0;
}

// Whether `second` counts as the OUT half of the pair that `first` begins:
// the same time and no IN bit. Its category and OUT bit are not looked at;
// the out count of a pair without one is 0.
inline bool isOutHalfOf(const UsageLogEntry& first, const UsageLogEntry& second) {
    return second.time == first.time && (second.flags & ENTRY_IN) == 0;
}
