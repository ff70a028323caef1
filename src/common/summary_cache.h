// The summary cache "cache": the 400-byte image of the summary as the
// daemon last saved it, followed by a trailer of the daemon's own. A reader
// of the summary reads the first 400 bytes and never looks further.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Slot of the usage log at which the records of a boot begin, when that is
// not known: the records since the boot are then told by their times.
inline constexpr uint32_t BOOT_SLOT_UNKNOWN = UINT32_MAX;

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
};

inline constexpr uint32_t SUMMARY_TRAILER_MAGIC = 0x7274736b;  // "kstr" in the file

static_assert(sizeof(SummaryCacheTrailer) == 72);
static_assert(offsetof(SummaryCacheTrailer, magic) == 0);
static_assert(offsetof(SummaryCacheTrailer, trailerSize) == 4);
static_assert(offsetof(SummaryCacheTrailer, bootId) == 8);
static_assert(offsetof(SummaryCacheTrailer, bootFirstSlot) == 24);
static_assert(offsetof(SummaryCacheTrailer, periodStart) == 28);
static_assert(offsetof(SummaryCacheTrailer, latestSampleUptimeMs) == 40);
static_assert(offsetof(SummaryCacheTrailer, periodMarkedAtMs) == 48);

// The trailer is accepted when it stands whole behind the record and carries
// its own mark and size.
inline bool trailerAccepted(const SummaryCacheTrailer& trailer) {
    return trailer.magic == SUMMARY_TRAILER_MAGIC && trailer.trailerSize == sizeof trailer;
}

// A boot identity that was learnt (the kernel gives no all-zero identity).
inline bool bootIdKnown(const std::array<uint8_t, 16>& id) {
    for (const uint8_t byte : id) {
        if (byte != 0)
            return true;
    }
    return false;
}
