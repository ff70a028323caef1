/*
 * Sums the slots of a run of compact entries one at a time, and maps each rebuild path to its
 * group scan. The path that vectorsWhereAvailable takes is fixed once per process by asking the
 * running processor. A null group scan means the path cannot run on this processor.
 */
#include "usagelog/run_scan.h"

#include <cstring>

// Partial sums stay in locals and reach run only after the loop, and the returned length stops
// before the first slot that fails. Example: with lastTime 100 and limit 200, times 100, 105 and
// 99 take two slots (an equal time passes), leave lastTime at 105 and return 2.
uint32_t scanSlots(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run) {
    uint64_t wifiIn = 0, wifiOut = 0, gprsIn = 0, gprsOut = 0, hotspotIn = 0, hotspotOut = 0;
    uint32_t previous = run.lastTime;
    const char* slot = bytes;
    const char* const end = bytes + size_t{slots} * LOG_SLOT_SIZE;
    for (; slot != end; slot += LOG_SLOT_SIZE) {
        // The slot as two words: time and flags, then the in and out counts.
        uint64_t head;
        uint64_t counts;
        std::memcpy(&head, slot, sizeof head);
        std::memcpy(&counts, slot + sizeof head, sizeof counts);
        const auto time = static_cast<uint32_t>(head);
        if (time < previous || time >= limit)
            break;
        const uint64_t in = static_cast<uint32_t>(counts);
        const uint64_t out = counts >> 32;
        // Flags 0x30 to 0x32 exactly: a compact entry of a known category.
        const auto flags = static_cast<uint16_t>(head >> 32);
        if (flags == (ENTRY_IN | ENTRY_OUT | wifi)) {
            wifiIn += in;
            wifiOut += out;
        } else if (flags == (ENTRY_IN | ENTRY_OUT | gprs)) {
            gprsIn += in;
            gprsOut += out;
        } else if (flags == (ENTRY_IN | ENTRY_OUT | hotspot)) {
            hotspotIn += in;
            hotspotOut += out;
        } else {
            break;
        }
        previous = time;
    }
    const uint64_t sums[CATEGORY_COUNT][2] = {{wifiIn, wifiOut}, {gprsIn, gprsOut}, {hotspotIn, hotspotOut}};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        run.counts[category][0] += sums[category][0];
        run.counts[category][1] += sums[category][1];
    }
    run.lastTime = previous;
    return static_cast<uint32_t>((slot - bytes) / LOG_SLOT_SIZE);
}

namespace {

#if defined(__x86_64__)

// __builtin_cpu_supports checks the running processor, not the build target.
bool processorRuns(RebuildPath path) {
    switch (path) {
    case RebuildPath::avx512:
        return __builtin_cpu_supports("avx512f") != 0;
    case RebuildPath::avx2:
        return __builtin_cpu_supports("avx2") != 0;
    case RebuildPath::vectorsWhereAvailable:
    case RebuildPath::portable:
        break;
    }
    return true;
}

#else

bool processorRuns(RebuildPath path) {
    return path == RebuildPath::vectorsWhereAvailable || path == RebuildPath::portable;
}

#endif

}  // namespace

// vectorsWhereAvailable is resolved first, so nullptr comes only from a path this processor lacks;
// portable reaches the default case.
GroupScan groupScanOf(RebuildPath path) {
    if (path == RebuildPath::vectorsWhereAvailable)
        path = chosenRebuildPath();
    if (!processorRuns(path))
        return nullptr;
    switch (path) {
#if defined(__x86_64__)
    case RebuildPath::avx512:
        return scanGroupsAvx512;
    case RebuildPath::avx2:
        return scanGroupsAvx2;
#endif
    default:
        return scanGroupsPortable;
    }
}

RebuildPath chosenRebuildPath() {
    // The static is initialized once, so every call agrees on one path; avx512 is tried before
    // avx2.
    static const RebuildPath chosen = [] {
        for (const RebuildPath path : {RebuildPath::avx512, RebuildPath::avx2}) {
            if (processorRuns(path))
                return path;
        }
        return RebuildPath::portable;
    }();
    return chosen;
}

bool rebuildPathSupported(RebuildPath path) {
    return processorRuns(path);
}

// With no default case, a new enumerator draws a switch warning.
const char* rebuildPathName(RebuildPath path) {
    switch (path) {
    case RebuildPath::avx512:
        return "avx512";
    case RebuildPath::avx2:
        return "avx2";
    case RebuildPath::portable:
        return "portable";
    case RebuildPath::vectorsWhereAvailable:
        break;
    }
    return "vectorsWhereAvailable";
}
