// The summary cache "cache" and the daemon's state "state" beside it: their
// layouts, reading them, judging whether a start takes the record as it
// stands, and saving them. One owner for the daemon and kestrovectl.
//
// "cache" is the 400-byte image of the summary as the daemon last saved it,
// byte for byte the reply to CMD_GET_SUMMARY; a front end may read, compare
// or write it. What the daemon keeps beyond the record (the boot it ran in,
// where that boot's records begin in the log, the period marks, the links,
// the waiting usage, the log's entry count, the zone) is in "state", which
// names the record it belongs to by a checksum of its 400 bytes: a cache
// changed or replaced by anyone else, or a crash between the two saves,
// leaves a state that belongs to no record, and a start goes on by the
// rules for a cache without one.
//
// Older daemons kept that state behind the record in "cache" itself (840
// bytes, or 472 for the first form of it); such a cache is read once, at
// the first start after the upgrade, and saved in the two files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/usage_summary.h"
#include "accounting/waiting_usage.h"

// The usage log's entry count when it is not known.
inline constexpr uint32_t LOG_ENTRIES_UNKNOWN = UINT32_MAX;

// The local time's offset from UTC when it is not known.
inline constexpr int32_t ZONE_OFFSET_UNKNOWN = INT32_MIN;

// What a start needs beyond the summary to tell a restart in the same boot
// from a new boot whatever the wall clock did meanwhile, and to go on where
// the saving run stopped. The same bytes stood behind the record in an
// older daemon's cache.
struct SavedState {
    uint32_t magic;  // SAVED_STATE_MAGIC
    // sizeof(SavedState), or one of the sizes of its earlier forms
    // (SAVED_STATE_FIRST_SIZE, SAVED_STATE_SECOND_SIZE).
    uint32_t stateSize;
    // The kernel's identity of the boot in which the state was saved; all
    // zero when it was not known.
    std::array<uint8_t, 16> bootId;
    // Slot of the usage log at which the records of that boot begin, or
    // BOOT_SLOT_UNKNOWN.
    uint32_t bootFirstSlot;
    // Where the summary's period blocks stand against the clocks.
    PeriodMarksSection marks;

    // The fields below came later: a state of SAVED_STATE_FIRST_SIZE bytes
    // ends here, and a read of one leaves them unknown.

    // Entries of the usage log when the state was saved, or
    // LOG_ENTRIES_UNKNOWN.
    uint32_t logEntryCount;
    // The local time's offset from UTC, in seconds, at the summary's
    // sampleTime, or ZONE_OFFSET_UNKNOWN.
    int32_t zoneOffsetSeconds;
    // The link behind each watched name at the latest sample.
    LinkTrackingSection links;
    // The pending usage of each category by the day it was counted in.
    WaitingUsageSection waiting;

    // A state of SAVED_STATE_SECOND_SIZE bytes ends here; a read of one
    // leaves the section below all zero (version 0).

    // Every link measured in this boot, and the network namespace of them.
    KnownLinksSection knownLinks;
};

inline constexpr uint32_t SAVED_STATE_MAGIC = 0x7274736b;  // "kstr" in the file

// The sizes of the state as it was first written, and before it kept
// every known link.
inline constexpr uint32_t SAVED_STATE_FIRST_SIZE = 72;
inline constexpr uint32_t SAVED_STATE_SECOND_SIZE = 440;

static_assert(sizeof(SavedState) == 3016);
static_assert(offsetof(SavedState, magic) == 0);
static_assert(offsetof(SavedState, stateSize) == 4);
static_assert(offsetof(SavedState, bootId) == 8);
static_assert(offsetof(SavedState, bootFirstSlot) == 24);
static_assert(offsetof(SavedState, marks) == 28);
static_assert(offsetof(SavedState, marks) + offsetof(PeriodMarksSection, latestSampleUptimeMs) == 40);
static_assert(offsetof(SavedState, marks) + offsetof(PeriodMarksSection, periodMarkedAtMs) == 48);
static_assert(offsetof(SavedState, logEntryCount) == SAVED_STATE_FIRST_SIZE);
static_assert(offsetof(SavedState, zoneOffsetSeconds) == 76);
static_assert(offsetof(SavedState, links) == 80);
static_assert(offsetof(SavedState, waiting) == 152);
static_assert(offsetof(SavedState, knownLinks) == SAVED_STATE_SECOND_SIZE);

// The head of the file "state": which file it is, its form, and the record
// it belongs to. The SavedState follows it to the end of the file.
struct StateFileHeader {
    uint32_t magic;    // STATE_FILE_MAGIC
    uint32_t version;  // STATE_FILE_VERSION
    uint32_t fileSize;
    uint32_t reserved;
    // recordChecksum of the 400 bytes of the cache saved with it.
    uint64_t recordChecksum;
};

inline constexpr uint32_t STATE_FILE_MAGIC = 0x7473736b;  // "ksst" in the file
inline constexpr uint32_t STATE_FILE_VERSION = 1;

static_assert(sizeof(StateFileHeader) == 24);
static_assert(offsetof(StateFileHeader, magic) == 0);
static_assert(offsetof(StateFileHeader, version) == 4);
static_assert(offsetof(StateFileHeader, fileSize) == 8);
static_assert(offsetof(StateFileHeader, recordChecksum) == 16);

// The checksum that binds a state to its record (64-bit FNV-1a of the
// record's bytes).
uint64_t recordChecksum(const UsageSummary& record);

// A boot identity that was learnt (the kernel gives no all-zero identity).
inline bool bootIdKnown(const std::array<uint8_t, 16>& id) {
    return id != std::array<uint8_t, 16>{};
}

// A state with every field unknown: no boot, no slot, no count, no zone.
SavedState unknownState();

// Where the state of a saved cache came from.
enum class StateOrigin {
    none,          // no state belongs to the record
    cacheTrailer,  // behind the record in the cache, as an older daemon saved it
    stateFile,     // the file "state", saved with this record
};

// The summary cache as the last run left it: the record, and the state that
// belongs to it, each where the files hold it whole.
struct SavedCache {
    size_t fileSize = 0;      // the bytes of "cache"
    UsageSummary record{};    // its first 400 bytes, the rest of a short file zero
    bool recordRead = false;  // the file holds a whole record
    SavedState state = unknownState();
    StateOrigin stateOrigin = StateOrigin::none;

    bool stateRead() const { return stateOrigin != StateOrigin::none; }
};

// Reads the saved cache from the bytes of "cache" and of "state" (empty
// where there is none). The state is taken from behind the record where the
// cache holds an older daemon's trailer, which ends it exactly and carries
// its mark and one of the sizes it was written in; otherwise from the state
// file, only where its head is whole and names this record.
SavedCache decodeSavedCache(const std::vector<uint8_t>& cache, const std::vector<uint8_t>& state);

// The daemon's own reading of the data folder's "cache" and "state".
//
// One rule here is the daemon's alone, which kestrovectl (run by any user,
// its verdict on the bytes as they stand) cannot apply: each file is read
// only where it is the daemon's own (isOwnDataFile: owned by the daemon's
// user, reached through no other name). The folder is writable by the front
// end's group, and a file put at a missing one's name is read as no file.
SavedCache readSavedCache();

// The facts of the usage log that the judge takes: the daemon learns them
// by opening the log, kestrovectl from its header and length.
struct LogFacts {
    bool known = false;  // a log of this layout was read
    uint32_t entryCount = 0;
    // Its entry count disagreed with its length and had to be repaired.
    bool countRepaired = false;
    uint64_t wholeSlots = 0;  // the slots its length holds
};

// Why a start does not take a saved record as it stands, in the order
// kestrovectl reports them.
enum class CacheRefusal {
    shortFile,     // fewer bytes than one record
    recordSize,    // recordSize is not 400
    version,       // version is not 16
    logRepaired,   // a run appended to the log and never saved this cache
    logGrewSince,  // the log holds more entries than the state has seen
};

// Judges a saved cache against the log beside it: the reasons, none when a
// start takes the record as it stands. Only a whole record of this layout
// is taken: a torn or foreign file would serve zeros or garbage as the
// user's totals where the log can give the real ones.
std::vector<CacheRefusal> judgeSummaryCache(const SavedCache& saved, const LogFacts& log);

// Saves the record of `imageSize` bytes as "cache" and, for a record of
// this layout, `state` beside it as "state", bound to the record. Each
// replaces its file whole; where that fails (a full disk makes no new file),
// it is written over the old file in place. A cache that cannot be saved
// leaves both files as they were: the old state, bound to the old cache,
// keeps the next start from trusting it once the log holds more entries
// than it saw. A state that cannot be saved is removed.
void writeSummaryCache(const UsageSummary& summary, size_t imageSize, const SavedState& state);
