/*
 * Exercises the bookkeeping that splits pending, not yet logged traffic into per-day parts for
 * each category. addPendingUsage grows the pending totals and the part for the sample's day,
 * oldestWaitingRecord and takeOldestWaitingPart drain the parts oldest first, and saveWaitingUsage
 * and restoreWaitingUsage carry them through a fixed-size section. The invariant checked
 * throughout is that each category's parts sum exactly to its pending received and sent counts.
 * Days are built as fixed local midnights one DAY apart, so each test controls which day every
 * sample falls on.
 */
#include "accounting/waiting_usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

constexpr int32_t DAY = 86400;
// Local midnights as the today mark gives them; any fixed values will do.
constexpr int32_t DAY_ONE = 1'797'000'000;

// Day 1 is DAY_ONE and day n starts n-1 whole days later; for example, day 3 starts at DAY_ONE +
// 172800.
int32_t dayStart(int day) {
    return DAY_ONE + (day - 1) * DAY;
}

// Only the wifi and gprs fields are set; every other field stays zero from value-initialization.
TrafficTotals growthOf(uint64_t wifiIn, uint64_t wifiOut, uint64_t gprsIn = 0, uint64_t gprsOut = 0) {
    TrafficTotals growth{};
    growth.wifiIn = wifiIn;
    growth.wifiOut = wifiOut;
    growth.gprsIn = gprsIn;
    growth.gprsOut = gprsOut;
    return growth;
}

void expectDay(const WaitingDay& day, int32_t start, int32_t lastSample, uint64_t received, uint64_t sent) {
    EXPECT_EQ(day.dayStart, start);
    EXPECT_EQ(day.lastSample, lastSample);
    EXPECT_EQ(day.received, received);
    EXPECT_EQ(day.sent, sent);
}

// The parts of each category add up to its pending usage.
void expectPartsAddUp(const WaitingUsage& waiting, const TrafficTotals& pending) {
    // Only the first count slots are summed, so slots beyond count may hold anything.
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const WaitingDays& days = waiting.byCategory[category];
        uint64_t received = 0;
        uint64_t sent = 0;
        for (int day = 0; day < days.count; ++day) {
            received += days.days[day].received;
            sent += days.days[day].sent;
        }
        EXPECT_EQ(received, receivedOf(pending, category)) << "category " << category;
        EXPECT_EQ(sent, sentOf(pending, category)) << "category " << category;
    }
}

class WaitingUsageTest : public ::testing::Test {
protected:
    // Each sample lands secondsIn after the day's midnight, and that midnight is passed as the
    // today mark alongside the sample time.
    void add(int day, int32_t secondsIn, const TrafficTotals& growth) {
        addPendingUsage(pending, waiting, growth, dayStart(day), dayStart(day) + secondsIn);
    }

    TrafficTotals pending{};
    WaitingUsage waiting;
};

TEST_F(WaitingUsageTest, GrowthJoinsPendingAndItsDaysPartTogether) {
    pending.wifiIn = 7;  // counted earlier that day
    // Seeds a wifi part for day 1 that matches the 7 bytes already pending, so the parts-sum
    // invariant holds before the first add.
    waiting.byCategory[wifi].count = 1;
    waiting.byCategory[wifi].days[0] = WaitingDay{dayStart(1), dayStart(1) + 5, 7, 0};

    add(1, 60, growthOf(100, 10));
    add(1, 90, growthOf(0, 0));        // a sample without growth still is that day's latest
    add(2, 30, growthOf(0, 0, 5, 0));  // wifi idle on day 2: no part for it
    add(2, 45, growthOf(20, 0, 0, 3));

    // 7 seeded plus 100 on day 1 plus 20 on day 2 makes 127.
    EXPECT_EQ(pending.wifiIn, 127u);
    EXPECT_EQ(pending.wifiOut, 10u);
    EXPECT_EQ(pending.gprsIn, 5u);
    EXPECT_EQ(pending.gprsOut, 3u);
    ASSERT_EQ(waiting.byCategory[wifi].count, 2);
    // Day 1's part holds 7 + 100 received, and the growthless add moved its latest sample to +90.
    expectDay(waiting.byCategory[wifi].days[0], dayStart(1), dayStart(1) + 90, 107, 10);
    expectDay(waiting.byCategory[wifi].days[1], dayStart(2), dayStart(2) + 45, 20, 0);
    ASSERT_EQ(waiting.byCategory[gprs].count, 1);
    expectDay(waiting.byCategory[gprs].days[0], dayStart(2), dayStart(2) + 45, 5, 3);
    EXPECT_EQ(waiting.byCategory[hotspot].count, 0);
    expectPartsAddUp(waiting, pending);
}

TEST_F(WaitingUsageTest, MoreDaysThanPartsJoinTheOldestToTheNext) {
    // WAITING_DAYS + 2 days each add wifi received bytes equal to the day number, so the merges
    // made on overflow show in the sums.
    for (int day = 1; day <= WAITING_DAYS + 2; ++day)
        add(day, 100, growthOf(day, 0));

    const WaitingDays& days = waiting.byCategory[wifi];
    ASSERT_EQ(days.count, WAITING_DAYS);
    // Days 1 to 3 went into day 3's part, which keeps day 3's latest sample.
    expectDay(days.days[0], dayStart(3), dayStart(3) + 100, 1 + 2 + 3, 0);
    // The remaining parts hold days 4 to WAITING_DAYS + 2 unchanged, one day each.
    for (int part = 1; part < WAITING_DAYS; ++part)
        expectDay(days.days[part], dayStart(part + 3), dayStart(part + 3) + 100, part + 3, 0);
    expectPartsAddUp(waiting, pending);
}

TEST_F(WaitingUsageTest, TheOldestPartIsLoggedAtItsDaysLatestSampleAndTodaysAtThisSample) {
    add(1, 500, growthOf(100, 1));
    add(2, 30, growthOf(200, 2));
    // now is 40 seconds into day 2, later than day 2's only sample at +30.
    const int32_t now = dayStart(2) + 40;

    WaitingRecord record = oldestWaitingRecord(waiting, wifi, dayStart(2), now);
    // A past day's part is logged at its own latest sample, day 1 + 500, not at now.
    EXPECT_EQ(record.time, dayStart(1) + 500);
    EXPECT_EQ(record.received, 100u);
    EXPECT_EQ(record.sent, 1u);
    takeOldestWaitingPart(pending, waiting, wifi);
    // Taking the part subtracts it from pending: 300 - 100 leaves 200 received, and 3 - 1 leaves 2
    // sent.
    EXPECT_EQ(pending.wifiIn, 200u);
    EXPECT_EQ(pending.wifiOut, 2u);

    record = oldestWaitingRecord(waiting, wifi, dayStart(2), now);
    EXPECT_EQ(record.time, now) << "today's part goes with this sample";
    EXPECT_EQ(record.received, 200u);
    takeOldestWaitingPart(pending, waiting, wifi);
    EXPECT_EQ(pending.wifiIn, 0u);
    EXPECT_EQ(pending.wifiOut, 0u);
    EXPECT_EQ(waiting.byCategory[wifi].count, 0);

    // With no parts left, the record still carries now and zero bytes.
    record = oldestWaitingRecord(waiting, wifi, dayStart(2), now);
    EXPECT_EQ(record.time, now);
    EXPECT_EQ(record.received, 0u);
    EXPECT_EQ(record.sent, 0u);
}

TEST_F(WaitingUsageTest, TheSectionKeepsTheLatestDaysAndJoinsTheOlderOnes) {
    for (int day = 1; day <= 6; ++day)
        add(day, 100, growthOf(10 * day, day));
    // Zero wifi growth still moves wifi's day-6 part to this later sample, while gprs gets its
    // first part here.
    add(6, 200, growthOf(0, 0, 9, 9));

    WaitingUsageSection section{};
    saveWaitingUsage(waiting, section);

    // The oldest days merge into the first saved slot, so it holds 10+20+30 received and 1+2+3
    // sent under day 3's date.
    const StateWaitingPart(&wifiParts)[STATE_WAITING_PARTS] = section.parts[wifi];
    EXPECT_EQ(wifiParts[0].dayStart, dayStart(3));
    EXPECT_EQ(wifiParts[0].lastSample, dayStart(3) + 100);
    EXPECT_EQ(wifiParts[0].receivedBytes, 10u + 20u + 30u);
    EXPECT_EQ(wifiParts[0].sentBytes, 1u + 2u + 3u);
    for (int part = 1; part < STATE_WAITING_PARTS; ++part) {
        EXPECT_EQ(wifiParts[part].dayStart, dayStart(part + 3));
        EXPECT_EQ(wifiParts[part].receivedBytes, 10u * (part + 3));
    }
    EXPECT_EQ(wifiParts[3].lastSample, dayStart(6) + 200);
    EXPECT_EQ(section.parts[gprs][0].dayStart, dayStart(6));
    EXPECT_EQ(section.parts[gprs][0].receivedBytes, 9u);
    EXPECT_EQ(section.parts[gprs][1].dayStart, 0) << "a part not in use is all zero";
    EXPECT_EQ(section.parts[hotspot][0].lastSample, 0);

    WaitingUsage restored;
    // pending still holds every byte that was added, so the saved parts add up to it and are kept
    // as saved.
    restoreWaitingUsage(restored, &section, pending, dayStart(7), dayStart(7) + 1);
    ASSERT_EQ(restored.byCategory[wifi].count, STATE_WAITING_PARTS);
    // Restored wifi part 0 is the merge of days 1 to 3: 60 received and 6 sent.
    expectDay(restored.byCategory[wifi].days[0], dayStart(3), dayStart(3) + 100, 60, 6);
    expectDay(restored.byCategory[wifi].days[3], dayStart(6), dayStart(6) + 200, 60, 6);
    ASSERT_EQ(restored.byCategory[gprs].count, 1);
    expectDay(restored.byCategory[gprs].days[0], dayStart(6), dayStart(6) + 200, 9, 9);
    EXPECT_EQ(restored.byCategory[hotspot].count, 0);
    expectPartsAddUp(restored, pending);
}

struct RestoreCase {
    const char* name;
    // Only wifi's first two slots in the section are filled from this; the rest of the section
    // stays zero.
    StateWaitingPart saved[2];
    uint64_t pendingIn;
    uint64_t pendingOut;
    bool savedTaken;  // else all of it waits as counted at the latest sample
};

void PrintTo(const RestoreCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class WaitingRestoreTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(WaitingRestoreTest, SavedPartsAreTakenOnlyWhereTheyAddUpToPending) {
    const RestoreCase& c = GetParam();
    WaitingUsageSection section{};
    section.parts[wifi][0] = c.saved[0];
    section.parts[wifi][1] = c.saved[1];
    TrafficTotals pending{};
    pending.wifiIn = c.pendingIn;
    pending.wifiOut = c.pendingOut;
    const int32_t today = dayStart(9);
    const int32_t latest = today + 600;

    WaitingUsage waiting;
    restoreWaitingUsage(waiting, &section, pending, today, latest);

    const WaitingDays& days = waiting.byCategory[wifi];
    // When the saved parts are rejected, all pending wifi falls back to one part dated today at
    // the latest sample, or to no part if nothing is pending.
    if (c.savedTaken) {
        ASSERT_EQ(days.count, 2);
        expectDay(days.days[0], c.saved[0].dayStart, c.saved[0].lastSample, c.saved[0].receivedBytes,
                  c.saved[0].sentBytes);
    } else if (c.pendingIn == 0 && c.pendingOut == 0) {
        EXPECT_EQ(days.count, 0);
    } else {
        ASSERT_EQ(days.count, 1);
        expectDay(days.days[0], today, latest, c.pendingIn, c.pendingOut);
    }
    expectPartsAddUp(waiting, pending);
}

// Together these add to 70 received and 7 sent, which is the pending the first case matches; the
// next two cases miss it by one byte, received short and sent over.
constexpr StateWaitingPart DAY_ONE_PART{DAY_ONE, DAY_ONE + 50, 30, 3};
constexpr StateWaitingPart DAY_TWO_PART{DAY_ONE + DAY, DAY_ONE + DAY + 70, 40, 4};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Parts, WaitingRestoreTest,
    ::testing::Values(
        RestoreCase{"PartsThatAddUp", {DAY_ONE_PART, DAY_TWO_PART}, 70, 7, true},
        RestoreCase{"PartsShortOfPending", {DAY_ONE_PART, DAY_TWO_PART}, 71, 7, false},
        RestoreCase{"PartsBeyondPending", {DAY_ONE_PART, DAY_TWO_PART}, 70, 6, false},
        // A sum that wraps to pending is no sum of parts.
        RestoreCase{"PartsWhoseSumWraps", {{DAY_ONE, DAY_ONE, UINT64_MAX, 0}, {DAY_ONE + DAY, DAY_ONE + DAY, 71, 7}},
                    70, 7, false},
        RestoreCase{"NoPartsAndNothingPending", {{}, {}}, 0, 0, false},
        RestoreCase{"NoPartsForPendingUsage", {{}, {}}, 5, 0, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
// clang-format on

TEST(WaitingRestoreWithoutSection, AllPendingUsageWaitsAsCountedAtTheLatestSample) {
    TrafficTotals pending{};
    pending.gprsOut = 12;
    WaitingUsage waiting;
    // A null section means there are no saved parts, so the 12 pending gprs bytes wait as one part
    // of day 3 at its +9 sample.
    restoreWaitingUsage(waiting, nullptr, pending, dayStart(3), dayStart(3) + 9);
    EXPECT_EQ(waiting.byCategory[wifi].count, 0);
    ASSERT_EQ(waiting.byCategory[gprs].count, 1);
    expectDay(waiting.byCategory[gprs].days[0], dayStart(3), dayStart(3) + 9, 0, 12);
}

}  // namespace
