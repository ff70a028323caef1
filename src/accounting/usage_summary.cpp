#include "accounting/usage_summary.h"

#include <cstring>
#include <ctime>

#include "platform/platform.h"

void initSummary(UsageSummary* summary, int32_t billDay) {
    std::memset(summary, 0, sizeof *summary);
    summary->recordSize = SUMMARY_RECORD_SIZE;
    summary->version = SUMMARY_VERSION;
    summary->sampleTime = bootTime();
    summary->logEpoch = bootTime();
    summary->weekStartDay = 1;
    summary->billDay = billDay;
    std::tm fields{};
    if (platform::localCalendar(summary->sampleTime, fields))
        summary->sampleDay = fields.tm_mday;
}

size_t summaryImageSize(const UsageSummary& summary) {
    return summary.recordSize < sizeof summary ? summary.recordSize : sizeof summary;
}
