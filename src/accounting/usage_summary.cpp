/*
 * Makes a fresh summary record and gives the byte length of a record's image, never more than the
 * struct holds.
 */
#include "accounting/usage_summary.h"

#include <cstring>

#include "accounting/period_starts.h"
#include "platform/platform.h"

void initSummary(UsageSummary* summary, int32_t billDay) {
    // Clearing first leaves every counter block, limit, alert flag and lastLogTime at zero.
    std::memset(summary, 0, sizeof *summary);
    summary->recordSize = SUMMARY_RECORD_SIZE;
    summary->version = SUMMARY_VERSION;
    summary->sampleTime = bootTime();
    summary->logEpoch = bootTime();
    summary->weekStartDay = 1;
    summary->billDay = billDay;
    summary->sampleDay = dayOfMonth(summary->sampleTime);
}

size_t summaryImageSize(const UsageSummary& summary) {
    return summary.recordSize < sizeof summary ? summary.recordSize : sizeof summary;
}
