// One sample of the daemon, as the main loop, a CMD_GET_SUMMARY and the
// shutdown take it: the counters into the summary, the due usage into the
// log, then the limits.

#include "accounting/sampler.h"
#include "alert/limit_alert.h"
#include "daemon/daemon.h"

namespace {

// Appends the pending usage of every category whose last write is at least
// logInterval seconds old; usage whose append fails stays pending for the
// next sample.
void writeDueUsage(UsageSummary& summary, UsageLog& log, uint32_t logInterval) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const auto sinceLastWrite =
            static_cast<uint32_t>(summary.sampleTime) - static_cast<uint32_t>(summary.lastLogTime[category]);
        if (sinceLastWrite < logInterval)
            continue;
        uint64_t& received = receivedOf(summary.pending, category);
        uint64_t& sent = sentOf(summary.pending, category);
        if (received == 0)
            continue;
        if (log.appendLogEntry(static_cast<uint32_t>(category), summary.sampleTime, received, sent) != 0)
            continue;  // kept pending; the next sample tries again
        received = 0;
        sent = 0;
        summary.lastLogTime[category] = summary.sampleTime;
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
    const int32_t sampled = sampleCounters(&summary, state.timing, state.marks, state.links);
    if (sampled != 1)
        return sampled;
    writeDueUsage(summary, state.log, logInterval);
    checkLimit(summary, wifi, summary.wifiMonthlyLimit, summary.wifiAlerted);
    checkLimit(summary, gprs, summary.gprsMonthlyLimit, summary.gprsAlerted);
    return 1;
}
