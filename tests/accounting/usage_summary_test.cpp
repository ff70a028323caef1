/*
 * Checks the byte image of a UsageSummary, both as initSummary fills it and as its counter blocks
 * lay out, by reading raw 32-bit words at fixed offsets, so moving or resizing any field fails
 * here. FakePlatform supplies the boot time, and ScopedTimeZone fixes the local zone in which the
 * day fields are worked out.
 */
#include "accounting/usage_summary.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_root.h"

using testing_support::FakePlatform;
using testing_support::ScopedTimeZone;

namespace {

// Copies four bytes starting at a byte offset with memcpy, so the offset needs no alignment and no
// field type is assumed; the word comes back in host byte order.
template <typename T>
uint32_t wordAt(const T& record, size_t offset) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof word);
    return word;
}

TEST(UsageSummary, NewRecordHoldsBootTimeWeekStartAndBillDayInItsByteImage) {
    ScopedTimeZone zone("UTC");
    FakePlatform fake;
    fake.boot = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    UsageSummary summary;
    // Filling every byte with 0xAB first means each zero the test expects must have been written
    // by initSummary itself.
    std::memset(&summary, 0xAB, sizeof summary);
    initSummary(&summary, 15);

    EXPECT_EQ(wordAt(summary, 0), 400u);
    EXPECT_EQ(wordAt(summary, 4), 16u);
    EXPECT_EQ(wordAt(summary, 8), 1'700'000'000u);   // sampleTime
    EXPECT_EQ(wordAt(summary, 12), 14u);             // sampleDay
    EXPECT_EQ(wordAt(summary, 16), 1u);              // weekStartDay: Monday
    EXPECT_EQ(wordAt(summary, 20), 15u);             // billDay
    EXPECT_EQ(wordAt(summary, 36), 1'700'000'000u);  // logEpoch
    for (size_t offset : {24u, 28u, 32u})
        EXPECT_EQ(wordAt(summary, offset), 0u) << "lastLogTime at " << offset;
    // Every word from offset 40 up to the 400-byte end, the counter blocks included, must start at
    // zero.
    for (size_t offset = 40; offset < 400; offset += 4)
        EXPECT_EQ(wordAt(summary, offset), 0u) << "offset " << offset;
}

TEST(UsageSummary, UnknownBootTimeGivesTheEpochAndItsLocalDay) {
    ScopedTimeZone zone("America/New_York");  // 1970-01-01 00:00 UTC is 31 December there
    FakePlatform fake;
    fake.boot = 0;
    UsageSummary summary;
    initSummary(&summary, 1);
    EXPECT_EQ(summary.sampleTime, 0);
    EXPECT_EQ(summary.logEpoch, 0);
    // The day is taken in local time: the same instant gives day 1 in UTC but 31 here.
    EXPECT_EQ(summary.sampleDay, 31);
}

TEST(UsageSummary, CountersSitAtTheirFixedBlockOffsets) {
    UsageSummary summary{};
    summary.billingPeriod.hotspotOut = 0x0102030405060708ull;
    summary.lastCounters.gprsIn = 0x1122334455667788ull;
    // 64-bit counts are two little-endian words, low word first.
    EXPECT_EQ(wordAt(summary, 352 + 40), 0x05060708u);
    // The high word follows at +44, so the billingPeriod block starts at 352 and its hotspotOut
    // sits 40 bytes in.
    EXPECT_EQ(wordAt(summary, 352 + 44), 0x01020304u);
    EXPECT_EQ(wordAt(summary, 64 + 16), 0x55667788u);
    EXPECT_EQ(&receivedOf(summary.today, gprs), &summary.today.gprsIn);
    EXPECT_EQ(&sentOf(summary.today, hotspot), &summary.today.hotspotOut);
}

}  // namespace
