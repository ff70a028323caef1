#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "accounting/period_starts.h"
#include "platform/platform.h"
#include "usagelog/usage_log.h"

namespace {

// Large enough that a year of entries costs a few hundred reads, small
// enough to stay in the processor's cache while the slots are counted.
constexpr size_t BLOCK_SIZE = size_t{256} << 10;

// Reads the log's slots from a large block rather than one slot per call.
// The block goes back to the system with the reader: a rebuild leaves the
// idle daemon no bigger. Without memory for it, a small block of its own
// still reads the whole log, only more slowly.
class SlotReader {
public:
    SlotReader(int fd, off_t start)
        : fd_(fd), offset_(start), block_(BLOCK_SIZE), data_(block_.data() != nullptr ? block_.data() : fallback_),
          size_(block_.data() != nullptr ? block_.size() : sizeof fallback_) {}

    // Makes a whole slot available where the file holds one; false at the
    // end of the file, after a failed read, or when the file ends inside a
    // slot.
    bool fill() {
        if (end_ - position_ >= LOG_SLOT_SIZE)
            return true;
        const size_t kept = end_ - position_;
        std::memmove(data_, data_ + position_, kept);
        position_ = 0;
        end_ = kept;
        while (end_ < LOG_SLOT_SIZE) {
            const ssize_t got = pread(fd_, data_ + end_, size_ - end_, offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            end_ += static_cast<size_t>(got);
            offset_ += got;
        }
        return true;
    }

    size_t available() const { return (end_ - position_) / LOG_SLOT_SIZE; }
    const char* slots() const { return data_ + position_; }
    void skip(size_t count) { position_ += count * LOG_SLOT_SIZE; }

    bool next(UsageLogEntry& slot) {
        if (!fill())
            return false;
        std::memcpy(&slot, slots(), sizeof slot);
        skip(1);
        return true;
    }

private:
    int fd_;
    off_t offset_;
    platform::ScratchBlock block_;
    char fallback_[4096];
    char* data_;
    size_t size_;
    size_t position_ = 0;
    size_t end_ = 0;
};

// The period starts of one rebuild, compared with entry times as unsigned
// 32-bit numbers, and the slot at which the records of this boot begin.
struct ReferenceTimes {
    uint32_t todayStart;
    uint32_t weekStart;
    uint32_t billStart;
    uint32_t bootFirstSlot;
};

// Whether the record at `slot` with `time` counts since the boot: by its
// place in the log where the boot's first slot is known, which no step of
// the wall clock can move; else by its time, not older than the boot and
// than the records before it.
bool countsSinceBoot(const UsageSummary& summary, const ReferenceTimes& times, uint32_t slot, uint32_t time) {
    if (times.bootFirstSlot != BOOT_SLOT_UNKNOWN)
        return slot >= times.bootFirstSlot;
    return time >= static_cast<uint32_t>(summary.sampleTime);
}

void add(TrafficTotals& block, uint32_t category, uint64_t in, uint64_t out) {
    receivedOf(block, static_cast<int>(category)) += in;
    sentOf(block, static_cast<int>(category)) += out;
}

// Counts one decoded record in every block whose period it falls in.
void countRecord(UsageSummary& summary, const ReferenceTimes& times, uint32_t slot, uint32_t time, uint32_t category,
                 uint64_t in, uint64_t out) {
    if (category < CATEGORY_COUNT) {
        add(summary.allTime, category, in, out);
        if (countsSinceBoot(summary, times, slot, time))
            add(summary.sinceBoot, category, in, out);
        if (time >= times.billStart)
            add(summary.billingPeriod, category, in, out);
        if (time >= times.todayStart)
            add(summary.today, category, in, out);
        if (time >= times.weekStart)
            add(summary.thisWeek, category, in, out);
        if (time > static_cast<uint32_t>(summary.lastLogTime[category]))
            summary.lastLogTime[category] = static_cast<int32_t>(time);
    }
    if (time > static_cast<uint32_t>(summary.sampleTime))
        summary.sampleTime = static_cast<int32_t>(time);
}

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
constexpr int KEY_SHIFT = 16;
constexpr uint32_t keyOf(uint32_t category) {
    return static_cast<uint32_t>(ENTRY_IN | ENTRY_OUT | category) << KEY_SHIFT;
}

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

#if defined(__x86_64__)

// GCC 12's vector headers leave the unused source of some intrinsics
// undefined on purpose, which its own warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Adds a group scan's sums: in and out counts of all its slots and of the
// gprs and hotspot ones; wifi's are the rest, as a run holds no other
// category.
void addCategorySums(RunSums& run, const uint64_t (&all)[2], const uint64_t (&gprsSums)[2],
                     const uint64_t (&hotspotSums)[2]) {
    for (int direction = 0; direction < 2; ++direction) {
        run.counts[wifi][direction] += all[direction] - gprsSums[direction] - hotspotSums[direction];
        run.counts[gprs][direction] += gprsSums[direction];
        run.counts[hotspot][direction] += hotspotSums[direction];
    }
}

// With 512-bit vector instructions, four slots a step, each in its own
// 128-bit part. Each slot's time is compared with the slot before it,
// which must lie in the same block.
__attribute__((target("avx512f"))) uint32_t scanGroupsAvx512(const char* bytes, uint32_t slots, uint64_t limit,
                                                             RunSums& run) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lastAllowed = _mm512_set1_epi32(static_cast<int32_t>(limit - 1));
    const __m512i lowHalf = _mm512_set1_epi32(0xffff);
    // The flags of a slot stand in both halves of each 64-bit lane of its
    // 128-bit part once spread, as do these.
    constexpr auto spread = [](uint64_t category) {
        const uint64_t flags = ENTRY_IN | ENTRY_OUT | category;
        return static_cast<int64_t>(flags | flags << 32);
    };
    const __m512i wifiFlags = _mm512_set1_epi64(spread(wifi));
    const __m512i gprsFlags = _mm512_set1_epi64(spread(gprs));
    const __m512i hotspotFlags = _mm512_set1_epi64(spread(hotspot));
    constexpr __mmask16 TIME_LANES = 0x1111;  // the first 32 bits of each slot

    __m512i wifiSums = zero;
    __m512i gprsSums = zero;
    __m512i hotspotSums = zero;
    uint32_t done = 0;
    for (; slots - done >= 4; done += 4) {
        const char* group = bytes + size_t{done} * LOG_SLOT_SIZE;
        const __m512i entries = _mm512_loadu_si512(group);
        const __m512i before = _mm512_loadu_si512(group - LOG_SLOT_SIZE);
        const __mmask16 oddTimes = _mm512_mask_cmpgt_epu32_mask(TIME_LANES, before, entries) |
                                   _mm512_mask_cmpgt_epu32_mask(TIME_LANES, entries, lastAllowed);
        const __m512i flags = _mm512_and_si512(_mm512_shuffle_epi32(entries, _MM_PERM_BBBB), lowHalf);
        const __mmask8 isWifi = _mm512_cmpeq_epi64_mask(flags, wifiFlags);
        const __mmask8 isGprs = _mm512_cmpeq_epi64_mask(flags, gprsFlags);
        const __mmask8 isHotspot = _mm512_cmpeq_epi64_mask(flags, hotspotFlags);
        if (oddTimes != 0 || static_cast<__mmask8>(isWifi | isGprs | isHotspot) != 0xff)
            break;
        // In and out counts as the two 64-bit lanes of each slot's part.
        const __m512i counts = _mm512_unpackhi_epi32(entries, zero);
        wifiSums = _mm512_mask_add_epi64(wifiSums, isWifi, wifiSums, counts);
        gprsSums = _mm512_mask_add_epi64(gprsSums, isGprs, gprsSums, counts);
        hotspotSums = _mm512_mask_add_epi64(hotspotSums, isHotspot, hotspotSums, counts);
    }
    if (done == 0)
        return 0;

    const __m512i sums[CATEGORY_COUNT] = {wifiSums, gprsSums, hotspotSums};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        // Even lanes hold in counts, odd lanes out counts.
        run.counts[category][0] += static_cast<uint64_t>(_mm512_mask_reduce_add_epi64(0x55, sums[category]));
        run.counts[category][1] +=
            static_cast<uint64_t>(_mm512_mask_reduce_add_epi64(static_cast<__mmask8>(0xaa), sums[category]));
    }
    int32_t lastTime;
    std::memcpy(&lastTime, bytes + size_t{done - 1} * LOG_SLOT_SIZE, sizeof lastTime);
    run.lastTime = static_cast<uint32_t>(lastTime);
    return done;
}

// With 256-bit vector instructions, eight slots a step. The four vectors
// of two slots each are turned into a vector each of times, flags, in
// counts and out counts, their lanes in the order 0 2 4 6 | 1 3 5 7. The
// counts are widened to 64 bits, all of them summed, and those of gprs and
// of hotspot entries summed under masks.
__attribute__((target("avx2"))) uint32_t scanGroupsAvx2(const char* bytes, uint32_t slots, uint64_t limit,
                                                        RunSums& run) {
    constexpr uint32_t GROUP = 8;
    const __m256i zero = _mm256_setzero_si256();
    // Keys of known entries, offset by 2^31 so that signed comparison
    // serves: keyOf(wifi) becomes the least 32-bit number.
    const __m256i keyOffset = _mm256_set1_epi32(static_cast<int32_t>(0x80000000U - keyOf(wifi)));
    const __m256i keyEnd = _mm256_set1_epi32(static_cast<int32_t>(0x80000000U + keyOf(hotspot + 1) - keyOf(wifi)));
    const __m256i gprsKey = _mm256_set1_epi32(static_cast<int32_t>(keyOf(gprs)));
    const __m256i hotspotKey = _mm256_set1_epi32(static_cast<int32_t>(keyOf(hotspot)));
    // From the times (and the last time of the group before in lane 7):
    // the time of the slot before each.
    const __m256i previousOrder = _mm256_setr_epi32(7, 4, 5, 6, 0, 1, 2, 3);

    __m256i allIn = zero;
    __m256i allOut = zero;
    __m256i gprsIn = zero;
    __m256i gprsOut = zero;
    __m256i hotspotIn = zero;
    __m256i hotspotOut = zero;
    __m256i times = _mm256_set1_epi32(static_cast<int32_t>(run.lastTime));
    uint32_t done = 0;
    for (; slots - done >= GROUP; done += GROUP) {
        const char* group = bytes + size_t{done} * LOG_SLOT_SIZE;
        const __m256i slots01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
        const __m256i slots23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 2 * LOG_SLOT_SIZE));
        const __m256i slots45 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 4 * LOG_SLOT_SIZE));
        const __m256i slots67 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 6 * LOG_SLOT_SIZE));
        const __m256i heads0123 = _mm256_unpacklo_epi32(slots01, slots23);
        const __m256i counts0123 = _mm256_unpackhi_epi32(slots01, slots23);
        const __m256i heads4567 = _mm256_unpacklo_epi32(slots45, slots67);
        const __m256i counts4567 = _mm256_unpackhi_epi32(slots45, slots67);
        const __m256i time = _mm256_unpacklo_epi64(heads0123, heads4567);
        const __m256i keys = _mm256_slli_epi32(_mm256_unpackhi_epi64(heads0123, heads4567), KEY_SHIFT);
        const __m256i before = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(time, times, 0x80), previousOrder);
        const __m256i rising = _mm256_cmpeq_epi32(_mm256_max_epu32(time, before), time);
        const __m256i known = _mm256_cmpgt_epi32(keyEnd, _mm256_add_epi32(keys, keyOffset));
        uint32_t lastTime;
        std::memcpy(&lastTime, group + (GROUP - 1) * LOG_SLOT_SIZE, sizeof lastTime);
        if (_mm256_movemask_epi8(_mm256_and_si256(rising, known)) != -1 || lastTime >= limit)
            break;
        times = time;

        const __m256i in = _mm256_unpacklo_epi64(counts0123, counts4567);
        const __m256i out = _mm256_unpackhi_epi64(counts0123, counts4567);
        // Counts and masks of the even lanes in the low half of each
        // 64-bit lane, and of the odd lanes shifted there.
        const __m256i inEven = _mm256_blend_epi32(in, zero, 0xaa);
        const __m256i inOdd = _mm256_srli_epi64(in, 32);
        const __m256i outEven = _mm256_blend_epi32(out, zero, 0xaa);
        const __m256i outOdd = _mm256_srli_epi64(out, 32);
        const __m256i isGprs = _mm256_cmpeq_epi32(keys, gprsKey);
        const __m256i isHotspot = _mm256_cmpeq_epi32(keys, hotspotKey);
        const __m256i isGprsOdd = _mm256_srli_epi64(isGprs, 32);
        const __m256i isHotspotOdd = _mm256_srli_epi64(isHotspot, 32);
        allIn = _mm256_add_epi64(allIn, _mm256_add_epi64(inEven, inOdd));
        allOut = _mm256_add_epi64(allOut, _mm256_add_epi64(outEven, outOdd));
        gprsIn = _mm256_add_epi64(gprsIn, _mm256_add_epi64(_mm256_and_si256(inEven, isGprs),
                                                           _mm256_and_si256(inOdd, isGprsOdd)));
        gprsOut = _mm256_add_epi64(gprsOut, _mm256_add_epi64(_mm256_and_si256(outEven, isGprs),
                                                             _mm256_and_si256(outOdd, isGprsOdd)));
        hotspotIn = _mm256_add_epi64(hotspotIn, _mm256_add_epi64(_mm256_and_si256(inEven, isHotspot),
                                                                 _mm256_and_si256(inOdd, isHotspotOdd)));
        hotspotOut = _mm256_add_epi64(hotspotOut, _mm256_add_epi64(_mm256_and_si256(outEven, isHotspot),
                                                                   _mm256_and_si256(outOdd, isHotspotOdd)));
    }
    if (done == 0)
        return 0;

    const __m256i vectors[3][2] = {{allIn, allOut}, {gprsIn, gprsOut}, {hotspotIn, hotspotOut}};
    uint64_t sums[3][2] = {};
    for (int kind = 0; kind < 3; ++kind) {
        for (int direction = 0; direction < 2; ++direction) {
            uint64_t lanes[4];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), vectors[kind][direction]);
            sums[kind][direction] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        }
    }
    addCategorySums(run, sums[0], sums[1], sums[2]);
    std::memcpy(&run.lastTime, bytes + size_t{done - 1} * LOG_SLOT_SIZE, sizeof run.lastTime);
    return done;
}

#pragma GCC diagnostic pop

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

// The group scan of `path` on this processor; nullptr where it cannot run.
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

// Sums the longest run at the start of `bytes` (at most `slots` slots) of
// compact entries of the three categories whose times do not fall and stay
// below `limit`, the first of them at `firstTime`; returns its length.
uint32_t scanRun(const char* bytes, uint32_t slots, uint32_t firstTime, uint64_t limit, GroupScan scanGroups,
                 RunSums& run) {
    run = RunSums{{}, firstTime};
    // The first slot by itself: the group scans start from its time.
    uint32_t length = scanSlots(bytes, std::min(slots, 1u), limit, run);
    if (length == 0)
        return 0;
    length += scanGroups(bytes + size_t{length} * LOG_SLOT_SIZE, slots - length, limit, run);
    return length + scanSlots(bytes + size_t{length} * LOG_SLOT_SIZE, slots - length, limit, run);
}

// The fast path of the pass, for what nearly every log holds: compact
// entries of the three categories whose times do not fall, on the same side
// of the sample time so far and of each period start as the first of them,
// and on the same side of the boot's first slot. Such a run counts exactly
// as its records would one by one: all or none of it since boot and in each
// period, each category's last write time that of its last record there,
// and the sample time that of the last record when the first is not older.
// Counts the longest such run at the start of `bytes` (at most `slots`
// slots, the first at slot `firstSlot` of the log) and returns its length,
// 0 when the first slot must go the long way.
uint32_t countRun(UsageSummary& summary, const ReferenceTimes& times, GroupScan scanGroups, const char* bytes,
                  uint32_t firstSlot, uint32_t slots) {
    if (firstSlot < times.bootFirstSlot && times.bootFirstSlot != BOOT_SLOT_UNKNOWN)
        slots = std::min(slots, times.bootFirstSlot - firstSlot);
    UsageLogEntry first;
    std::memcpy(&first, bytes, sizeof first);
    const auto firstTime = static_cast<uint32_t>(first.time);
    const auto sampleTime = static_cast<uint32_t>(summary.sampleTime);
    const bool raisesSampleTime = firstTime >= sampleTime;
    const bool sinceBoot = countsSinceBoot(summary, times, firstSlot, firstTime);
    const bool inBill = firstTime >= times.billStart;
    const bool inToday = firstTime >= times.todayStart;
    const bool inWeek = firstTime >= times.weekStart;
    // The run ends before the first of these that lies ahead of it.
    uint64_t limit = uint64_t{1} << 32;
    for (const uint32_t start : {sampleTime, times.billStart, times.todayStart, times.weekStart}) {
        if (start > firstTime && start < limit)
            limit = start;
    }

    RunSums run;
    const uint32_t length = scanRun(bytes, slots, firstTime, limit, scanGroups, run);
    if (length == 0)
        return 0;

    for (uint32_t category = 0; category < CATEGORY_COUNT; ++category) {
        const uint64_t* counts = run.counts[category];
        for (TrafficTotals* block :
             {&summary.allTime, sinceBoot ? &summary.sinceBoot : nullptr, inBill ? &summary.billingPeriod : nullptr,
              inToday ? &summary.today : nullptr, inWeek ? &summary.thisWeek : nullptr}) {
            if (block != nullptr)
                add(*block, category, counts[0], counts[1]);
        }
    }
    // Each category's last write: its last entry in the run, found from the end.
    bool seen[CATEGORY_COUNT] = {};
    int unseen = CATEGORY_COUNT;
    for (uint32_t slot = length; slot-- > 0 && unseen > 0;) {
        UsageLogEntry entry;
        std::memcpy(&entry, bytes + slot * LOG_SLOT_SIZE, sizeof entry);
        const uint32_t category = entry.flags & ENTRY_CATEGORY_MASK;
        if (!seen[category]) {
            seen[category] = true;
            --unseen;
            if (static_cast<uint32_t>(entry.time) > static_cast<uint32_t>(summary.lastLogTime[category]))
                summary.lastLogTime[category] = entry.time;
        }
    }
    if (raisesSampleTime)
        summary.sampleTime = static_cast<int32_t>(run.lastTime);
    return length;
}

// Decodes and counts one record the long way; false when it cannot be read
// as the appender writes records.
bool countNextRecord(SlotReader& reader, UsageSummary& summary, const ReferenceTimes& times, uint32_t& consumed) {
    UsageLogEntry first;
    if (!reader.next(first))
        return false;
    const uint32_t slot = consumed;
    uint64_t inCount;
    uint64_t outCount;
    if (isCompactEntry(first)) {
        inCount = first.word0;
        outCount = first.word1;
        consumed += 1;
    } else if (isStrayOutHalf(first)) {
        return false;
    } else {
        // The IN half of a pair; its OUT half may lie behind the last counted
        // slot.
        inCount = wordsToCount(first.word0, first.word1);
        UsageLogEntry second;
        if (!reader.next(second))
            return false;
        outCount = isOutHalfOf(first, second) ? wordsToCount(second.word0, second.word1) : 0;
        consumed += 2;
    }
    countRecord(summary, times, slot, static_cast<uint32_t>(first.time), entryCategory(first), inCount, outCount);
    return true;
}

// One pass over the counted slots of the log open at `fd`; false when they
// cannot be read as the appender writes them.
bool countEntries(int fd, const UsageLogHeader& header, UsageSummary& summary, const ReferenceTimes& times,
                  GroupScan scanGroups) {
    SlotReader reader(fd, static_cast<off_t>(header.headerSize));
    const uint32_t entryCount = header.entryCount;
    uint32_t consumed = 0;
    while (consumed < entryCount) {
        if (!reader.fill())
            return false;
        const auto inBlock = static_cast<uint32_t>(reader.available());
        const uint32_t run =
            countRun(summary, times, scanGroups, reader.slots(), consumed, std::min(inBlock, entryCount - consumed));
        reader.skip(run);
        consumed += run;
        if (run == 0 && !countNextRecord(reader, summary, times, consumed))
            return false;
    }
    return true;
}

}  // namespace

int UsageLog::rebuildSummary(UsageSummary* summary, RebuildPath path) const {
    return rebuildSummaryAt(summary, platform::currentTime(), path);
}

int UsageLog::rebuildSummaryAt(UsageSummary* summary, int32_t seenAt, RebuildPath path) const {
    const GroupScan scanGroups = groupScanOf(path);
    if (summary == nullptr || logFile == nullptr || logHeader.entryCount == 0 || scanGroups == nullptr)
        return -1;

    // The same period starts as the sampler's rollover, so that a rebuilt
    // summary and a running one agree to the second.
    const PeriodStarts starts = periodStarts(seenAt, summary->weekStartDay, summary->billDay);
    const ReferenceTimes times{static_cast<uint32_t>(starts.todayStart), static_cast<uint32_t>(starts.weekStart),
                               static_cast<uint32_t>(starts.billStart), firstSlotOfBoot};
    summary->logEpoch = logHeader.epoch;
    if (!countEntries(fileno(logFile), logHeader, *summary, times, scanGroups))
        return -1;

    for (int counter = 0; counter < COUNTER_COUNT; ++counter)
        summary->lastCounters.*COUNTERS[counter] = static_cast<uint32_t>(summary->sinceBoot.*COUNTERS[counter]);
    if (const int32_t day = dayOfMonth(summary->sampleTime); day != 0)
        summary->sampleDay = day;
    return 0;
}

RebuildPath chosenRebuildPath() {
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
