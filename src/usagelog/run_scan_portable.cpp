#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "usagelog/run_scan.h"

namespace {

// The portable form, for any processor, in the compiler's own 128-bit
// vectors (SSE2 on x86-64, NEON on arm64), twelve slots a step. The sampler
// writes its categories in the same order at every tick, so along a run the
// categories mostly repeat after six slots (one, two or three categories
// written at each tick): the slots at each of the six places of such a
// rhythm go to a sum of their own in a register, no category looked at. A
// group whose keys differ from those of the group that set the rhythm ends
// it, its sums going to their categories; that group sets the next rhythm,
// or, having none, begins a stretch counted four slots a step into sums
// picked by category, after which the scan looks for a rhythm again.
using U32x4 = uint32_t __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using U64x2 = uint64_t __attribute__((vector_size(16)));

constexpr uint32_t PORTABLE_GROUP = 12;
constexpr uint32_t PORTABLE_VECTORS = PORTABLE_GROUP / 4;
constexpr uint32_t RHYTHM_PLACES = 6;

// Times and keys are compared offset by 2^31, as signed numbers, which
// orders them as unsigned ones: SSE2 compares signed numbers alone.
constexpr uint32_t SIGN_BIT = 0x80000000U;

// Whether any lane (all ones or all zeros) is set.
inline bool anyLane(I32x4 lanes) {
#if defined(__x86_64__)
    return _mm_movemask_epi8(std::bit_cast<__m128i>(lanes)) != 0;
#else
    const auto halves = std::bit_cast<U64x2>(lanes);
    return (halves[0] | halves[1]) != 0;
#endif
}

// Whether every lane (all ones or all zeros) is set.
inline bool allLanes(I32x4 lanes) {
#if defined(__x86_64__)
    return _mm_movemask_epi8(std::bit_cast<__m128i>(lanes)) == 0xffff;
#else
    const auto halves = std::bit_cast<U64x2>(lanes);
    return (halves[0] & halves[1]) == ~uint64_t{0};
#endif
}

// The time of the slot at `slot`.
inline uint32_t timeAt(const char* slot) {
    uint32_t time;
    std::memcpy(&time, slot, sizeof time);
    return time;
}

U32x4 loadWords(const char* slot) {
    U32x4 words;
    std::memcpy(&words, slot, sizeof words);
    return words;
}

// The in and out counts of the slot at `slot`, widened to two 64-bit lanes.
inline U64x2 countsAt(const char* slot) {
    const U32x4 zero{};
    return std::bit_cast<U64x2>(__builtin_shufflevector(loadWords(slot), zero, 2, 6, 3, 7));
}

// The times (offset by SIGN_BIT) and the keys of the four slots from `slot`.
struct Heads {
    I32x4 times;
    U32x4 keys;
};

inline Heads headsAt(const char* slot) {
    const U32x4 heads01 = __builtin_shufflevector(loadWords(slot), loadWords(slot + LOG_SLOT_SIZE), 0, 4, 1, 5);
    const U32x4 heads23 =
        __builtin_shufflevector(loadWords(slot + 2 * LOG_SLOT_SIZE), loadWords(slot + 3 * LOG_SLOT_SIZE), 0, 4, 1, 5);
    return {std::bit_cast<I32x4>(__builtin_shufflevector(heads01, heads23, 0, 1, 4, 5) ^ SIGN_BIT),
            __builtin_shufflevector(heads01, heads23, 2, 3, 6, 7) << KEY_SHIFT};
}

// Lanes set where a key is not that of a known entry. Offset so that the
// known keys become the least signed numbers, such a key lies above them.
inline I32x4 unknownKeys(U32x4 keys) {
    const auto lastKnownKey = static_cast<int32_t>(SIGN_BIT + keyOf(hotspot) - keyOf(wifi));
    return std::bit_cast<I32x4>(keys + (SIGN_BIT - keyOf(wifi))) > lastKnownKey;
}

// Lanes set where a time lies before the time of the slot before it: the
// lanes of `times` moved up by one, under the last lane of `earlier`.
inline I32x4 fallingTimes(I32x4 earlier, I32x4 times) {
    const I32x4 none{};
    const I32x4 before =
        __builtin_shufflevector(times, none, 4, 0, 1, 2) | __builtin_shufflevector(earlier, none, 3, 4, 4, 4);
    return before > times;
}

// What a portable scan keeps outside its registers: the categories of the
// rhythm's places, and sums by category (per place in four, so that one
// addition does not wait for the one before).
struct ScatteredSums {
    uint32_t placeCategory[RHYTHM_PLACES] = {};
    U64x2 sums[4][4] = {};
};

// Ends the rhythm before `group`, whose slots all belong to the run: its
// sums go to their categories. Then the group's own rhythm starts where it
// has one; false where it has none.
__attribute__((noinline)) bool startRhythm(const char* group, U64x2 (&placeSums)[RHYTHM_PLACES],
                                           U32x4 (&rhythm)[PORTABLE_VECTORS], ScatteredSums& scattered) {
    for (uint32_t place = 0; place < RHYTHM_PLACES; ++place) {
        scattered.sums[0][scattered.placeCategory[place]] += placeSums[place];
        placeSums[place] = U64x2{};
    }
    uint32_t categories[PORTABLE_GROUP];
    for (uint32_t i = 0; i < PORTABLE_GROUP; ++i)
        categories[i] = static_cast<uint8_t>(group[i * LOG_SLOT_SIZE + offsetof(UsageLogEntry, flags)]) & 3U;
    if (!std::equal(categories, categories + RHYTHM_PLACES, categories + RHYTHM_PLACES))
        return false;
    for (uint32_t i = 0; i < PORTABLE_VECTORS; ++i)
        rhythm[i] = headsAt(group + 4 * i * LOG_SLOT_SIZE).keys;
    std::copy_n(categories, RHYTHM_PLACES, scattered.placeCategory);
    return true;
}

// How far a scan off the rhythm went, and the time of its last slot in the
// last lane.
struct OffRhythm {
    uint32_t slots;
    I32x4 times;
};

// Off the rhythm, four slots a step: each slot's counts go to the sums of
// its place in four and its category. Takes whole groups of four of the
// `slots` slots from `bytes` while they belong to the run, after the time
// in the last lane of `times`.
__attribute__((noinline)) OffRhythm scanOffRhythm(const char* bytes, uint32_t slots, uint64_t limit, I32x4 times,
                                                  U64x2 (&sums)[4][4]) {
    uint32_t done = 0;
    for (; slots - done >= 4; done += 4) {
        const char* group = bytes + size_t{done} * LOG_SLOT_SIZE;
        const Heads heads = headsAt(group);
        const I32x4 misfits = fallingTimes(times, heads.times) | unknownKeys(heads.keys);
        if (anyLane(misfits) || timeAt(group + 3 * LOG_SLOT_SIZE) >= limit)
            break;
        times = heads.times;
#pragma GCC unroll 4
        for (uint32_t place = 0; place < 4; ++place) {
            const char* slot = group + place * LOG_SLOT_SIZE;
            sums[place][static_cast<uint8_t>(slot[offsetof(UsageLogEntry, flags)]) & 3U] += countsAt(slot);
        }
    }
    return {done, times};
}

// How far a stretch off the rhythm goes before the scan looks for one again.
constexpr uint32_t OFF_RHYTHM_SLOTS = 100 * PORTABLE_GROUP;

}  // namespace

uint32_t scanGroupsPortable(const char* bytes, uint32_t slots, uint64_t limit, RunSums& run) {
    U64x2 placeSums[RHYTHM_PLACES] = {};
    U32x4 rhythm[PORTABLE_VECTORS];  // none at first: a key's low half is 0
    for (U32x4& keys : rhythm)
        keys = U32x4{} + 1;
    ScatteredSums scattered;
    I32x4 times = I32x4{} + static_cast<int32_t>(run.lastTime ^ SIGN_BIT);
    uint32_t done = 0;
    while (slots - done >= PORTABLE_GROUP) {
        const char* group = bytes + size_t{done} * LOG_SLOT_SIZE;
        const Heads heads[PORTABLE_VECTORS] = {headsAt(group), headsAt(group + 4 * LOG_SLOT_SIZE),
                                               headsAt(group + 8 * LOG_SLOT_SIZE)};
        I32x4 misfits = fallingTimes(times, heads[0].times) | fallingTimes(heads[0].times, heads[1].times) |
                        fallingTimes(heads[1].times, heads[2].times);
        const auto inRhythm = std::bit_cast<I32x4>((heads[0].keys == rhythm[0]) & (heads[1].keys == rhythm[1]) &
                                                   (heads[2].keys == rhythm[2]));
        const bool pastLimit = timeAt(group + (PORTABLE_GROUP - 1) * LOG_SLOT_SIZE) >= limit;
        if (anyLane(misfits) || !allLanes(inRhythm) || pastLimit) {
            misfits |= unknownKeys(heads[0].keys) | unknownKeys(heads[1].keys) | unknownKeys(heads[2].keys);
            if (anyLane(misfits) || pastLimit)
                break;
            if (!startRhythm(group, placeSums, rhythm, scattered)) {
                const uint32_t stretch = std::min(slots - done, OFF_RHYTHM_SLOTS) / 4 * 4;
                const OffRhythm off = scanOffRhythm(group, stretch, limit, times, scattered.sums);
                done += off.slots;
                times = off.times;
                if (off.slots < stretch)
                    break;
                continue;
            }
        }
        times = heads[2].times;
#pragma GCC unroll 6
        for (uint32_t place = 0; place < RHYTHM_PLACES; ++place)
            placeSums[place] +=
                countsAt(group + place * LOG_SLOT_SIZE) + countsAt(group + (place + RHYTHM_PLACES) * LOG_SLOT_SIZE);
        done += PORTABLE_GROUP;
    }
    if (done == 0)
        return 0;

    for (uint32_t place = 0; place < RHYTHM_PLACES; ++place)
        scattered.sums[0][scattered.placeCategory[place]] += placeSums[place];
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        U64x2 total{};
        for (const auto& place : scattered.sums)
            total += place[category];
        run.counts[category][0] += total[0];
        run.counts[category][1] += total[1];
    }
    std::memcpy(&run.lastTime, bytes + size_t{done - 1} * LOG_SLOT_SIZE, sizeof run.lastTime);
    return done;
}
