// Built for any processor: the one function that uses 256-bit vectors
// carries them in its target attribute, and the rebuild calls it only
// where the processor has them (groupScanOf).
#include "usagelog/run_scan.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

// GCC 12's vector headers leave the unused source of some intrinsics
// undefined on purpose, which its own warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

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

}  // namespace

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

#endif
