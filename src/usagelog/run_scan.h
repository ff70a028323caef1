// The rebuild's fast pass over runs of compact entries: the scalar scan and
// the group scans of the three processor paths, one file each, chosen once
// per process. Private to the rebuild: only its own files include this.
#pragma once

#include <cstdint>

#include "accounting/usage_summary.h"
#include "usagelog/log_records.h"
#include "usagelog/rebuild_path.h"

// The in and out counts per category of a run of compact entries, and the
// time of its last entry.
struct RunSums {
    uint64_t counts[CATEGORY_COUNT][2];
    uint32_t lastTime;
};

// Adds to `run` the longest stretch at the start of `bytes` (at most `slots`
// slots) of compact entries of the three categories whose times do not fall
// below `run.lastTime` and stay below `limit`; returns its length. The sums
// stay in registers, one pair per category, picked by a branch that follows
// the log's steady rhythm of categories.
uint32_t scanSlots(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run);

// A group scan does what scanSlots does, several slots a step, in whole
// groups: it stops before a group with any slot that does not belong to
// the run, leaves that group to scanSlots, and returns the length it took
// into `run`. It starts after the run's first slot, which lies in the same
// block and whose time is `run.lastTime`.
using GroupScan = uint32_t (*)(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run);

// The flags of a compact entry of the three categories as the top half of
// its 32-bit word once shifted up by KEY_SHIFT, which drops the reserved
// half beside them: a known entry's key lies in [keyOf(wifi),
// keyOf(hotspot + 1)).
inline constexpr int KEY_SHIFT = 16;
constexpr uint32_t keyOf(uint32_t category) {
    return static_cast<uint32_t>(ENTRY_IN | ENTRY_OUT | category) << KEY_SHIFT;
}

// The group scan of `path` on this processor; nullptr where it cannot run.
GroupScan groupScanOf(RebuildPath path);

// The group scans: run_scan_portable.cpp for any processor, and on x86-64
// run_scan_avx2.cpp and run_scan_avx512.cpp, each built for its own
// instructions (per-function target attributes) and only ever called where
// the processor has them.
uint32_t scanGroupsPortable(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run);
#if defined(__x86_64__)
uint32_t scanGroupsAvx2(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run);
uint32_t scanGroupsAvx512(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run);
#endif
