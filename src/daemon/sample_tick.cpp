// One sample of the daemon, as the main loop, a CMD_GET_SUMMARY and the
// shutdown take it: the counters into the summary, the due usage into the
// log, then the limits.

#include <algorithm>
#include <cstdint>

#include "accounting/sampler.h"
#include "alert/limit_alert.h"
#include "daemon/daemon.h"

namespace {

// The record that a category's oldest waiting part makes.
WaitingRecord nextRecord(const DaemonState& state, int category) {
    return oldestWaitingRecord(state.waiting, category, state.marks.periodStart[todayBlock], state.summary.sampleTime);
}

// Appends a category's oldest waiting part as one record. Usage whose
// append fails stays pending, with its day.
bool appendOldestPart(DaemonState& state, int category) {
    const WaitingRecord record = nextRecord(state, category);
    if (state.log.appendLogEntry(static_cast<uint32_t>(category), record.time, record.received, record.sent) != 0)
        return false;
    takeOldestWaitingPart(state.summary.pending, state.waiting, category);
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
            if (due[category] && (next < 0 || static_cast<uint32_t>(nextRecord(state, category).time) <
                                                  static_cast<uint32_t>(nextRecord(state, next).time)))
                next = category;
        }
        if (next < 0)
            return;
        if (!appendOldestPart(state, next)) {
            due[next] = false;  // kept pending; the next sample tries again
        } else if (state.waiting.byCategory[next].count == 0) {
            due[next] = false;
            summary.lastLogTime[next] = summary.sampleTime;
        }
    }
}

// The links behind the watched names are saved with the state whenever one
// changes, before the sample's usage is logged: a start after a kill then
// knows which links the killed run measured behind the names since its
// latest save, and counts of their growth since then only what the log
// did not take, where a link not in the state is new.
void saveOnLinkChange(DaemonState& state, const int32_t (&behindBefore)[CATEGORY_COUNT]) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (state.links.behind[category] != behindBefore[category]) {
            if (state.log.keepOnDisk() == 0)
                saveSummaryCache(state);
            return;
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

}  // namespace

int32_t sampleInterfaces(DaemonState& state, uint32_t logInterval) {
    UsageSummary& summary = state.summary;
    int32_t behindBefore[CATEGORY_COUNT];
    std::ranges::copy(state.links.behind, behindBefore);
    const int32_t sampled = sampleCounters(&summary, state.timing, state.marks, state.links, state.waiting);
    if (sampled != 1)
        return sampled;
    saveOnLinkChange(state, behindBefore);
    writeDueUsage(state, logInterval);
    checkLimit(summary, wifi, summary.wifiMonthlyLimit, summary.wifiAlerted);
    checkLimit(summary, gprs, summary.gprsMonthlyLimit, summary.gprsAlerted);
    return 1;
}
