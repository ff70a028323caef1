// One sample of the daemon, as the main loop, a CMD_GET_SUMMARY and the
// shutdown take it: the counters into the summary, the due usage into the
// log, then the limits.

#include "accounting/sampler.h"
#include "alert/limit_alert.h"
#include "daemon/daemon.h"
#include "usagelog/summary_cache.h"

namespace {

void dropOldestDay(WaitingUsage& waiting) {
    for (int day = 1; day < waiting.count; ++day)
        waiting.days[day - 1] = waiting.days[day];
    --waiting.count;
}

// The oldest day's usage joins the next one's, as it would have been logged
// at the first write after that day.
void joinOldestDay(WaitingUsage& waiting) {
    waiting.days[1].received += waiting.days[0].received;
    waiting.days[1].sent += waiting.days[0].sent;
    dropOldestDay(waiting);
}

// Adds a sample's growth of the pending usage to the part of its day.
void noteWaitingUsage(WaitingUsage& waiting, int32_t dayStart, int32_t sampleTime, uint64_t received, uint64_t sent) {
    WaitingDay* today = waiting.count > 0 ? &waiting.days[waiting.count - 1] : nullptr;
    if (today == nullptr || today->dayStart != dayStart) {
        if (received == 0 && sent == 0)
            return;
        if (waiting.count == WAITING_DAYS)
            joinOldestDay(waiting);
        today = &waiting.days[waiting.count++];
        *today = WaitingDay{dayStart, sampleTime, 0, 0};
    }
    today->lastSample = sampleTime;
    today->received += received;
    today->sent += sent;
}

// The time of the record of a category's oldest waiting part: the latest
// sample of its day, or this sample for today's (and for usage that no part
// holds).
int32_t nextRecordTime(const DaemonState& state, int category) {
    const WaitingUsage& waiting = state.waiting[category];
    if (waiting.count == 0 || waiting.days[0].dayStart == state.marks.periodStart[todayBlock])
        return state.summary.sampleTime;
    return waiting.days[0].lastSample;
}

// Appends a category's oldest waiting part as one record; the last part
// takes whatever is pending, so that the records add up to it exactly.
// Usage whose append fails stays pending, with its day.
bool appendOldestPart(DaemonState& state, int category) {
    WaitingUsage& waiting = state.waiting[category];
    uint64_t& received = receivedOf(state.summary.pending, category);
    uint64_t& sent = sentOf(state.summary.pending, category);
    const bool last = waiting.count <= 1;
    const uint64_t in = last ? received : waiting.days[0].received;
    const uint64_t out = last ? sent : waiting.days[0].sent;
    if (state.log.appendLogEntry(static_cast<uint32_t>(category), nextRecordTime(state, category), in, out) != 0)
        return false;
    received -= in;
    sent -= out;
    if (waiting.count > 0)
        dropOldestDay(waiting);
    return true;
}

// Appends the pending usage of every category whose last write is at least
// logInterval seconds old, one record per day it waited, in the order of
// their times across the categories, so that the log stays in time order
// wherever the appends allow. A category whose append fails keeps the rest
// pending for the next sample.
void writeDueUsage(DaemonState& state, uint32_t logInterval) {
    UsageSummary& summary = state.summary;
    bool due[CATEGORY_COUNT] = {};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const auto sinceLastWrite =
            static_cast<uint32_t>(summary.sampleTime) - static_cast<uint32_t>(summary.lastLogTime[category]);
        due[category] = sinceLastWrite >= logInterval && receivedOf(summary.pending, category) != 0;
    }
    for (;;) {
        int next = -1;
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            if (due[category] && (next < 0 || static_cast<uint32_t>(nextRecordTime(state, category)) <
                                                  static_cast<uint32_t>(nextRecordTime(state, next))))
                next = category;
        }
        if (next < 0)
            return;
        if (!appendOldestPart(state, next)) {
            due[next] = false;  // kept pending; the next sample tries again
        } else if (state.waiting[next].count == 0) {
            due[next] = false;
            summary.lastLogTime[next] = summary.sampleTime;
        }
    }
}

void checkLimit(UsageSummary& summary, Category category, uint64_t limit, uint32_t& alerted) {
    if (limit == 0 || alerted != 0)
        return;
    const uint64_t total = receivedOf(summary.billingPeriod, category) + sentOf(summary.billingPeriod, category);
    if (total < limit)
        return;
    if (alertShowing())
        return;
    if (startLimitAlert() == 0)
        alerted = 1;
}

// The parts saved with a cache's state, where they are whole and add up to the
// category's pending usage exactly (a summary taken from that cache as it
// stands); false otherwise.
bool savedWaitingUsage(const StateWaitingPart (&parts)[STATE_WAITING_PARTS], uint64_t pendingReceived,
                       uint64_t pendingSent, WaitingUsage& waiting) {
    waiting = WaitingUsage{};
    uint64_t received = 0;
    uint64_t sent = 0;
    for (const StateWaitingPart& part : parts) {
        if (part.dayStart == 0 && part.lastSample == 0 && part.receivedBytes == 0 && part.sentBytes == 0)
            continue;
        if (part.receivedBytes > pendingReceived - received || part.sentBytes > pendingSent - sent)
            return false;
        received += part.receivedBytes;
        sent += part.sentBytes;
        waiting.days[waiting.count++] = WaitingDay{part.dayStart, part.lastSample, part.receivedBytes, part.sentBytes};
    }
    return received == pendingReceived && sent == pendingSent;
}

}  // namespace

void seedWaitingUsage(DaemonState& state, const SavedCache& saved) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const uint64_t received = receivedOf(state.summary.pending, category);
        const uint64_t sent = sentOf(state.summary.pending, category);
        WaitingUsage& waiting = state.waiting[category];
        if (saved.stateRead() && savedWaitingUsage(saved.state.waiting[category], received, sent, waiting))
            continue;
        waiting = WaitingUsage{};
        noteWaitingUsage(waiting, state.marks.periodStart[todayBlock], state.summary.sampleTime, received, sent);
    }
}

void saveWaitingUsage(const DaemonState& state, SavedState& saved) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        WaitingUsage waiting = state.waiting[category];
        while (waiting.count > STATE_WAITING_PARTS)
            joinOldestDay(waiting);
        for (int part = 0; part < STATE_WAITING_PARTS; ++part) {
            const WaitingDay day = part < waiting.count ? waiting.days[part] : WaitingDay{};
            saved.waiting[category][part] = StateWaitingPart{day.dayStart, day.lastSample, day.received, day.sent};
        }
    }
}

int32_t sampleInterfaces(DaemonState& state, uint32_t logInterval) {
    UsageSummary& summary = state.summary;
    TrafficTotals pendingBefore = summary.pending;
    const int32_t sampled = sampleCounters(&summary, state.timing, state.marks, state.links);
    if (sampled != 1)
        return sampled;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        noteWaitingUsage(state.waiting[category], state.marks.periodStart[todayBlock], summary.sampleTime,
                         receivedOf(summary.pending, category) - receivedOf(pendingBefore, category),
                         sentOf(summary.pending, category) - sentOf(pendingBefore, category));
    }
    writeDueUsage(state, logInterval);
    checkLimit(summary, wifi, summary.wifiMonthlyLimit, summary.wifiAlerted);
    checkLimit(summary, gprs, summary.gprsMonthlyLimit, summary.gprsAlerted);
    return 1;
}
