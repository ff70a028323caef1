// The summary cache "cache": the 400-byte image of the summary as the
// daemon last saved it, followed by a trailer of the daemon's own. A reader
// of the summary reads the first 400 bytes and never looks further.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/waiting_usage.h"

// Slot of the usage log at which the records of a boot begin, when that is
// not known: the records since the boot are then told by their times.
inline constexpr uint32_t BOOT_SLOT_UNKNOWN = UINT32_MAX;

// The usage log's entry count when it is not known.
inline constexpr uint32_t LOG_ENTRIES_UNKNOWN = UINT32_MAX;

// The local time's offset from UTC when it is not known.
inline constexpr int32_t ZONE_OFFSET_UNKNOWN = INT32_MIN;

// What a start needs beyond the summary to tell a restart in the same boot
// from a new boot whatever the wall clock did meanwhile, and to go on where
// the saving run stopped.
struct SummaryCacheTrailer {
    uint32_t magic;        // SUMMARY_TRAILER_MAGIC
    uint32_t trailerSize;  // sizeof(SummaryCacheTrailer)
    // The kernel's identity of the boot in which the cache was saved; all
    // zero when it was not known.
    std::array<uint8_t, 16> bootId;
    // Slot of the usage log at which the records of that boot begin, or
    // BOOT_SLOT_UNKNOWN.
    uint32_t bootFirstSlot;
    // Where the summary's period blocks stand against the clocks.
    PeriodMarksSection marks;

    // The fields below came later: a trailer of SUMMARY_TRAILER_FIRST_SIZE
    // bytes ends here, and a read of one leaves them unknown.

    // Entries of the usage log when the cache was saved, or
    // LOG_ENTRIES_UNKNOWN.
    uint32_t logEntryCount;
    // The local time's offset from UTC, in seconds, at the summary's
    // sampleTime, or ZONE_OFFSET_UNKNOWN.
    int32_t zoneOffsetSeconds;
    // The link behind each watched name at the latest sample.
    LinkTrackingSection links;
    // The pending usage of each category by the day it was counted in.
    WaitingUsageSection waiting;
};

inline constexpr uint32_t SUMMARY_TRAILER_MAGIC = 0x7274736b;  // "kstr" in the file

// The size of the trailer as it was first written.
inline constexpr uint32_t SUMMARY_TRAILER_FIRST_SIZE = 72;

static_assert(sizeof(SummaryCacheTrailer) == 440);
static_assert(offsetof(SummaryCacheTrailer, magic) == 0);
static_assert(offsetof(SummaryCacheTrailer, trailerSize) == 4);
static_assert(offsetof(SummaryCacheTrailer, bootId) == 8);
static_assert(offsetof(SummaryCacheTrailer, bootFirstSlot) == 24);
static_assert(offsetof(SummaryCacheTrailer, marks) == 28);
static_assert(offsetof(SummaryCacheTrailer, marks) + offsetof(PeriodMarksSection, latestSampleUptimeMs) == 40);
static_assert(offsetof(SummaryCacheTrailer, marks) + offsetof(PeriodMarksSection, periodMarkedAtMs) == 48);
static_assert(offsetof(SummaryCacheTrailer, logEntryCount) == SUMMARY_TRAILER_FIRST_SIZE);
static_assert(offsetof(SummaryCacheTrailer, zoneOffsetSeconds) == 76);
static_assert(offsetof(SummaryCacheTrailer, links) == 80);
static_assert(offsetof(SummaryCacheTrailer, waiting) == 152);

// Reads the trailer from the bytes that follow the record up to the end of
// the file. It is accepted only where it ends the file exactly and carries
// its own mark and one of the sizes it was written in (anything else behind
// the record is not ours); the fields an older trailer lacks read unknown.
inline bool readSummaryTrailer(const unsigned char* bytes, size_t size, SummaryCacheTrailer* trailer) {
    *trailer = SummaryCacheTrailer{};
    trailer->logEntryCount = LOG_ENTRIES_UNKNOWN;
    trailer->zoneOffsetSeconds = ZONE_OFFSET_UNKNOWN;
    if (size != SUMMARY_TRAILER_FIRST_SIZE && size != sizeof *trailer)
        return false;
    SummaryCacheTrailer read = *trailer;
    std::memcpy(&read, bytes, size);
    if (read.magic != SUMMARY_TRAILER_MAGIC || read.trailerSize != size)
        return false;
    *trailer = read;
    return true;
}

// A boot identity that was learnt (the kernel gives no all-zero identity).
inline bool bootIdKnown(const std::array<uint8_t, 16>& id) {
    return id != std::array<uint8_t, 16>{};
}
