#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "usagelog/usage_log.h"

namespace {

// Loads the cache into the record; true when it is accepted. Only a whole
// record of this layout is: a torn or foreign file would serve zeros or
// garbage as the user's totals where the log can give the real ones.
bool loadSummaryCache(UsageSummary* summary, const UsageLog& log) {
    const size_t size = summaryImageSize(*summary) != 0 ? summaryImageSize(*summary) : sizeof *summary;
    std::memset(summary, 0, size);
    // A log that had to be repaired was appended to by a run that never saved
    // its summary: the cache on disk predates usage that is already in the
    // log, and its counters would count that usage a second time.
    if (log.countRepaired())
        return false;
    FILE* cache = openDataFile(SUMMARY_CACHE_NAME, "rb");
    if (cache == nullptr)
        return false;
    // Only a cache the daemon saved itself: not one put at a missing
    // cache's name by someone else, nor a link to another file.
    const size_t got = isOwnDataFile(cache) ? std::fread(summary, 1, size, cache) : 0;
    static_cast<void>(std::fclose(cache));  // read only: nothing to lose
    return got == sizeof *summary && summary->recordSize == SUMMARY_RECORD_SIZE && summary->version == SUMMARY_VERSION;
}

// A record saved before the current boot holds counters of the old boot.
void clearStaleSinceBoot(UsageSummary* summary) {
    const auto sampleTime = static_cast<uint32_t>(summary->sampleTime);
    if (sampleTime >= static_cast<uint32_t>(bootTime()))
        return;
    std::memset(&summary->lastCounters, 0, sizeof summary->lastCounters);
    std::memset(&summary->sinceBoot, 0, sizeof summary->sinceBoot);
}

}  // namespace

void recoverSummary(UsageSummary* summary, const UsageLog& log, int32_t billDay) {
    if (!loadSummaryCache(summary, log)) {
        initSummary(summary, billDay);
        if (log.rebuildSummary(summary) != 0) {
            std::fputs("rebuild failed!", stdout);
            // The daemon has nowhere to report that its one message was lost.
            static_cast<void>(std::fflush(stdout));
            initSummary(summary, billDay);
        }
    }
    clearStaleSinceBoot(summary);
}

void saveSummaryCache(const UsageSummary* summary) {
    // A cache that cannot be replaced must not outlive this run: the next
    // start would trust totals that miss this run's usage.
    if (replaceDataFile(SUMMARY_CACHE_NAME, summary, summaryImageSize(*summary)) != 0)
        removeDataFile(SUMMARY_CACHE_NAME);
}
