// The summary cache "cache": the 400-byte image of the summary as the
// daemon last saved it, followed by a trailer of the daemon's own. A reader
// of the summary reads the first 400 bytes and never looks further.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Slot of the usage log at which the records of a boot begin, when that is
// not known: the records since the boot are then told by their times.
inline constexpr uint32_t BOOT_SLOT_UNKNOWN = UINT32_MAX;

// The usage log's entry count when it is not known.
inline constexpr uint32_t LOG_ENTRIES_UNKNOWN = UINT32_MAX;

// The local time's offset from UTC when it is not known.
inline constexpr int32_t ZONE_OFFSET_UNKNOWN = INT32_MIN;

// A link the daemon has measured behind a watched name in this boot: the
// kernel's index of the link and its 64-bit counters at the latest sample.
struct TrailerLink {
    int32_t index;  // 0: no link measured behind the name
    uint32_t reserved;
    uint64_t receivedBytes;
    uint64_t sentBytes;
};

// Bits of TrailerLink::reserved. Set on every link of a trailer whose
// saving run recorded the links (the name had no link when the index is 0);
// a trailer without them does not tell which link stood behind a name.
inline constexpr uint32_t TRAILER_LINK_RECORDED = 1;
// The link's readings are its 64-bit counters (else its 32-bit ones).
inline constexpr uint32_t TRAILER_LINK_WIDE = 2;

static_assert(sizeof(TrailerLink) == 24);
static_assert(offsetof(TrailerLink, index) == 0);
static_assert(offsetof(TrailerLink, receivedBytes) == 8);
static_assert(offsetof(TrailerLink, sentBytes) == 16);

// Usage of one category that waited for the log, of one local day: the
// start of that day, the time of its latest sample and the bytes. A part
// not in use is all zero.
struct TrailerWaitingPart {
    int32_t dayStart;
    int32_t lastSample;
    uint64_t receivedBytes;
    uint64_t sentBytes;
};

static_assert(sizeof(TrailerWaitingPart) == 24);
static_assert(offsetof(TrailerWaitingPart, lastSample) == 4);
static_assert(offsetof(TrailerWaitingPart, receivedBytes) == 8);
static_assert(offsetof(TrailerWaitingPart, sentBytes) == 16);

// The waiting parts saved per category: the latest days', an older day's
// usage joined to the next day's part.
inline constexpr int TRAILER_WAITING_PARTS = 4;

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
    // The start of the day, week and billing period that the summary's
    // today, thisWeek and billingPeriod count.
    int32_t periodStart[3];
    // Milliseconds from that boot to the latest sample in it; 0 when it had
    // none.
    int64_t latestSampleUptimeMs;
    // Milliseconds from that boot to the moment each of those blocks began
    // its period; negative when that was in an earlier boot.
    int64_t periodMarkedAtMs[3];

    // The fields below came later: a trailer of SUMMARY_TRAILER_FIRST_SIZE
    // bytes ends here, and a read of one leaves them unknown.

    // Entries of the usage log when the cache was saved, or
    // LOG_ENTRIES_UNKNOWN.
    uint32_t logEntryCount;
    // The local time's offset from UTC, in seconds, at the summary's
    // sampleTime, or ZONE_OFFSET_UNKNOWN.
    int32_t zoneOffsetSeconds;
    // The link behind each watched name at the latest sample, by category.
    TrailerLink links[3];
    // The pending usage of each category by the day it was counted in,
    // oldest first; parts that add up to the summary's pending usage.
    TrailerWaitingPart waiting[3][TRAILER_WAITING_PARTS];
};

inline constexpr uint32_t SUMMARY_TRAILER_MAGIC = 0x7274736b;  // "kstr" in the file

// The size of the trailer as it was first written.
inline constexpr uint32_t SUMMARY_TRAILER_FIRST_SIZE = 72;

static_assert(sizeof(SummaryCacheTrailer) == 440);
static_assert(offsetof(SummaryCacheTrailer, magic) == 0);
static_assert(offsetof(SummaryCacheTrailer, trailerSize) == 4);
static_assert(offsetof(SummaryCacheTrailer, bootId) == 8);
static_assert(offsetof(SummaryCacheTrailer, bootFirstSlot) == 24);
static_assert(offsetof(SummaryCacheTrailer, periodStart) == 28);
static_assert(offsetof(SummaryCacheTrailer, latestSampleUptimeMs) == 40);
static_assert(offsetof(SummaryCacheTrailer, periodMarkedAtMs) == 48);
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
