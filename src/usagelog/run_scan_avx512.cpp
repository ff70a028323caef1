// Built for any processor: the one function that uses 512-bit vectors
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

#pragma GCC diagnostic pop

#endif
