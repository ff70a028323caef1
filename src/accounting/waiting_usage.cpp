/*
 * Keeps each category's pending usage split into parts by day, oldest first, whose sums match the
 * pending totals. Each sample adds its growth to pending and to the current day's part. A write
 * logs the oldest part through oldestWaitingRecord, and takeOldestWaitingPart then removes it from
 * pending. Parts are saved folded into fewer slots and restored only when they still add up to
 * pending.
 */
#include "accounting/waiting_usage.h"

#include "accounting/usage_summary.h"

namespace {

void dropOldestDay(WaitingDays& waiting) {
    // Shifts the later days down one place, keeping the oldest first.
    for (int day = 1; day < waiting.count; ++day)
        waiting.days[day - 1] = waiting.days[day];
    --waiting.count;
}

// The oldest day's usage joins the next one's, as it would have been logged
// at the first write after that day.
void joinOldestDay(WaitingDays& waiting) {
    waiting.days[1].received += waiting.days[0].received;
    waiting.days[1].sent += waiting.days[0].sent;
    dropOldestDay(waiting);
}

// Adds a sample's growth of one category to the part of its day. The part
// of the day notes every sample of that day; a new day gets a part once
// usage grows in it.
void addToDay(WaitingDays& waiting, int32_t dayStart, int32_t sampleTime, uint64_t received, uint64_t sent) {
    WaitingDay* today = waiting.count > 0 ? &waiting.days[waiting.count - 1] : nullptr;
    if (today == nullptr || today->dayStart != dayStart) {
        // A day with no growth gets no part, so a quiet day never takes a slot.
        if (received == 0 && sent == 0)
            return;
        // With every slot taken, the two oldest parts merge under the later day, so the new day
        // fits and no bytes are lost.
        if (waiting.count == WAITING_DAYS)
            joinOldestDay(waiting);
        today = &waiting.days[waiting.count++];
        *today = WaitingDay{dayStart, sampleTime, 0, 0};
    }
    // Set even when both growths are zero, so the part's time follows the latest sample of its
    // day.
    today->lastSample = sampleTime;
    today->received += received;
    today->sent += sent;
}

// The parts saved for one category, where they are whole and add up to its
// pending usage exactly; false otherwise.
bool savedParts(const StateWaitingPart (&parts)[STATE_WAITING_PARTS], uint64_t pendingReceived, uint64_t pendingSent,
                WaitingDays& waiting) {
    waiting = WaitingDays{};
    uint64_t received = 0;
    uint64_t sent = 0;
    for (const StateWaitingPart& part : parts) {
        // An all-zero slot is an unused one.
        if (part.dayStart == 0 && part.lastSample == 0 && part.receivedBytes == 0 && part.sentBytes == 0)
            continue;
        // Checked against the room left rather than by adding, so a huge saved count cannot
        // overflow past the pending total.
        if (part.receivedBytes > pendingReceived - received || part.sentBytes > pendingSent - sent)
            return false;
        received += part.receivedBytes;
        sent += part.sentBytes;
        waiting.days[waiting.count++] = WaitingDay{part.dayStart, part.lastSample, part.receivedBytes, part.sentBytes};
    }
    // Parts that cover less than pending fail too: pending 100 received with parts of 40 and 50 is
    // rejected.
    return received == pendingReceived && sent == pendingSent;
}

}  // namespace

void addPendingUsage(TrafficTotals& pending, WaitingUsage& waiting, const TrafficTotals& growth, int32_t dayStart,
                     int32_t sampleTime) {
    addTotals(pending, growth);
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        addToDay(waiting.byCategory[category], dayStart, sampleTime, receivedOf(growth, category),
                 sentOf(growth, category));
    }
}

WaitingRecord oldestWaitingRecord(const WaitingUsage& waiting, int category, int32_t todayStart, int32_t sampleTime) {
    const WaitingDays& days = waiting.byCategory[category];
    if (days.count == 0)
        return WaitingRecord{sampleTime, 0, 0};
    const WaitingDay& oldest = days.days[0];
    // Today's part takes the current sample's time, an older day the time of its own last sample.
    const int32_t time = oldest.dayStart == todayStart ? sampleTime : oldest.lastSample;
    return WaitingRecord{time, oldest.received, oldest.sent};
}

void addWaitingUsageFrom(TrafficTotals& block, const WaitingUsage& waiting, uint32_t from) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const WaitingDays& days = waiting.byCategory[category];
        for (int day = 0; day < days.count; ++day) {
            // Days last sampled before `from` are left out: with `from` at 1000, a part last
            // sampled at 999 is skipped.
            if (static_cast<uint32_t>(days.days[day].lastSample) < from)
                continue;
            receivedOf(block, category) += days.days[day].received;
            sentOf(block, category) += days.days[day].sent;
        }
    }
}

void takeOldestWaitingPart(TrafficTotals& pending, WaitingUsage& waiting, int category) {
    WaitingDays& days = waiting.byCategory[category];
    if (days.count == 0)
        return;
    // Removing the part from pending keeps pending equal to the sum of the parts left.
    receivedOf(pending, category) -= days.days[0].received;
    sentOf(pending, category) -= days.days[0].sent;
    dropOldestDay(days);
}

void saveWaitingUsage(const WaitingUsage& waiting, WaitingUsageSection& section) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        WaitingDays days = waiting.byCategory[category];
        // Merges on a copy until the days fit the saved slots, so the live parts stay as they are.
        while (days.count > STATE_WAITING_PARTS)
            joinOldestDay(days);
        for (int part = 0; part < STATE_WAITING_PARTS; ++part) {
            // Unused slots are written all zero, which savedParts reads as empty.
            const WaitingDay day = part < days.count ? days.days[part] : WaitingDay{};
            section.parts[category][part] = StateWaitingPart{day.dayStart, day.lastSample, day.received, day.sent};
        }
    }
}

void restoreWaitingUsage(WaitingUsage& waiting, const WaitingUsageSection* section, const TrafficTotals& pending,
                         int32_t dayStart, int32_t sampleTime) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const uint64_t received = receivedOf(pending, category);
        const uint64_t sent = sentOf(pending, category);
        WaitingDays& days = waiting.byCategory[category];
        if (section != nullptr && savedParts(section->parts[category], received, sent, days))
            continue;
        days = WaitingDays{};
        // Without matching saved parts, the whole pending usage becomes one part of the given day,
        // or none when it is zero.
        addToDay(days, dayStart, sampleTime, received, sent);
    }
}
