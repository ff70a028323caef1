#include <cstdio>
#include <cstring>

#include "accounting/sampler.h"
#include "common/common.h"
#include "common/data_folder.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

namespace {

// How the current boot relates to the one the cache was saved in.
enum class BootRelation { same, newer, unknown };

BootRelation bootRelation(const SavedCache& saved, const platform::BootId& bootId) {
    if (!saved.trailerRead || !bootIdKnown(saved.trailer.bootId) || !bootIdKnown(bootId))
        return BootRelation::unknown;
    return saved.trailer.bootId == bootId ? BootRelation::same : BootRelation::newer;
}

// Whether the saved record is taken as it stands. Only a whole record of
// this layout is: a torn or foreign file would serve zeros or garbage as
// the user's totals where the log can give the real ones.
bool cacheAccepted(const SavedCache& saved, const UsageLog& log) {
    // A log that had to be repaired was appended to by a run that never saved
    // its summary: the cache on disk predates usage that is already in the
    // log, and its counters would count that usage a second time.
    if (log.countRepaired() || !saved.recordRead)
        return false;
    // A cache left over from an earlier save, where the last one could not
    // be written, has not seen the entries appended since: the log holds
    // more than it did. Fewer is a log cut or made anew, whose lost entries
    // the cache still counts.
    if (saved.trailerRead && saved.trailer.logEntryCount != LOG_ENTRIES_UNKNOWN &&
        log.header().entryCount > saved.trailer.logEntryCount)
        return false;
    return saved.record.recordSize == SUMMARY_RECORD_SIZE && saved.record.version == SUMMARY_VERSION;
}

// Where the records of this boot begin in the log, before the summary is
// recovered: nowhere yet in a log made at this start or after another
// boot; where the saving run said in the same boot.
uint32_t bootFirstSlot(BootRelation relation, const SavedCache& saved, const UsageLog& log) {
    const uint32_t entryCount = log.header().entryCount;
    if (log.createdAnew() || relation == BootRelation::newer)
        return entryCount;
    if (relation == BootRelation::same && saved.trailer.bootFirstSlot <= entryCount)
        return saved.trailer.bootFirstSlot;
    return BOOT_SLOT_UNKNOWN;
}

// Without a boot identity the times decide, as unsigned numbers: a record
// whose latest sample lies before the boot predates it.
bool predatesBootByTime(const UsageSummary& summary) {
    return static_cast<uint32_t>(summary.sampleTime) < static_cast<uint32_t>(bootTime());
}

void clearSinceBoot(UsageSummary& summary) {
    std::memset(&summary.lastCounters, 0, sizeof summary.lastCounters);
    std::memset(&summary.sinceBoot, 0, sizeof summary.sinceBoot);
}

// Whether the local time at the summary's latest sample differs from what
// it was when the cache was saved: the daemon now runs in another time zone.
bool zoneChanged(const SummaryCacheTrailer& trailer, int32_t sampleTime) {
    int32_t offset = 0;
    return trailer.zoneOffsetSeconds != ZONE_OFFSET_UNKNOWN && platform::localZoneOffset(sampleTime, offset) &&
           offset != trailer.zoneOffsetSeconds;
}

// The blocks of a summary saved in another time zone counted again from the
// log in this one: the day, week and billing period around its latest
// sample as this zone has them, plus the pending usage, which is in no
// record yet. The marks then say that the blocks count those periods, begun
// before the latest sample, so that the first sample rolls over whatever has
// begun in this zone since, as after any stop. The since-boot totals and
// readings stay: they are exact. When the log cannot be counted, the blocks
// stay as they were.
void recountPeriodsInZone(DaemonState& state) {
    UsageSummary& summary = state.summary;
    UsageSummary rebuilt;
    initSummary(&rebuilt, summary.billDay);
    rebuilt.weekStartDay = summary.weekStartDay;
    if (state.log.rebuildSummaryAt(&rebuilt, summary.sampleTime) != 0)
        return;
    for (TrafficTotals UsageSummary::*block : MARKED_BLOCKS) {
        summary.*block = rebuilt.*block;
        addTotals(summary.*block, summary.pending);
    }
    markPeriodsBegunOnTimeAt(state.marks, summary, summary.sampleTime, state.marks.latestSampleUptime);
    noteSampleDay(state.marks, summary);
}

}  // namespace

SavedCache readSavedCache() {
    SavedCache saved;
    FILE* cache = openDataFile(SUMMARY_CACHE_NAME, "rb");
    if (cache == nullptr)
        return saved;
    unsigned char image[sizeof saved.record + sizeof saved.trailer + 1];
    // Only a cache the daemon saved itself: not one put at a missing
    // cache's name by someone else, nor a link to another file.
    const size_t got = isOwnDataFile(cache) ? std::fread(image, 1, sizeof image, cache) : 0;
    static_cast<void>(std::fclose(cache));  // read only: nothing to lose
    if (got >= sizeof saved.record) {
        std::memcpy(&saved.record, image, sizeof saved.record);
        saved.recordRead = true;
    }
    if (got > sizeof saved.record)
        saved.trailerRead = readSummaryTrailer(image + sizeof saved.record, got - sizeof saved.record, &saved.trailer);
    return saved;
}

bool savedInBoot(const SavedCache& saved, const platform::BootId& bootId) {
    return bootRelation(saved, bootId) == BootRelation::same;
}

void recoverSummary(DaemonState& state, const SavedCache& saved, int32_t billDay) {
    UsageSummary& summary = state.summary;
    UsageLog& log = state.log;
    const BootRelation relation = bootRelation(saved, state.bootId);
    log.setBootFirstSlot(bootFirstSlot(relation, saved, log));

    const int32_t now = platform::currentTime();
    const double uptime = platform::secondsSinceBoot();
    const bool accepted = cacheAccepted(saved, log);
    if (accepted) {
        summary = saved.record;
    } else {
        initSummary(&summary, billDay);
        if (log.rebuildSummary(&summary) != 0) {
            std::fputs("rebuild failed!", stdout);
            // The daemon has nowhere to report that its one message was lost.
            static_cast<void>(std::fflush(stdout));
            initSummary(&summary, billDay);
        }
    }

    // The since-boot figures of an earlier boot; pending usage stays, as it
    // is in no record yet.
    const bool newBoot =
        relation == BootRelation::newer || (relation == BootRelation::unknown && predatesBootByTime(summary));
    if (newBoot) {
        clearSinceBoot(summary);
        if (log.bootFirstSlot() == BOOT_SLOT_UNKNOWN)
            log.setBootFirstSlot(log.header().entryCount);
    }

    const bool sameBoot = relation == BootRelation::same;
    const bool linksSaved = accepted && sameBoot && saved.trailerRead;
    restoreLinkTracking(state.links, linksSaved ? &saved.trailer.links : nullptr, newBoot);

    if (!accepted) {
        // The blocks count the periods around now, and the latest sample is
        // this start.
        markPeriodsAt(state.marks, summary, now, uptime);
    } else if (saved.trailerRead) {
        restorePeriodMarks(state.marks, saved.trailer.marks, sameBoot);
    } else if (newBoot) {
        // A cache without a trailer: its blocks count the periods of its
        // latest sample, whose time is trusted as the clock gave it, begun
        // in an earlier boot...
        markPeriodsBegunOnTimeAt(state.marks, summary, summary.sampleTime, 0);
    } else {
        // ...or in this one.
        markPeriodsAt(state.marks, summary, summary.sampleTime, uptimeAt(summary.sampleTime, now, uptime));
    }

    // The periods follow the zone the daemon runs in. Only a cache that
    // says its zone can tell: one without is taken as counted in this one.
    if (accepted && saved.trailerRead && zoneChanged(saved.trailer, summary.sampleTime))
        recountPeriodsInZone(state);
}

void saveSummaryCache(const DaemonState& state) {
    const size_t recordSize = summaryImageSize(state.summary);
    if (recordSize != sizeof state.summary) {
        // Not a record of this layout: the image alone, as it stands.
        if (replaceDataFile(SUMMARY_CACHE_NAME, &state.summary, recordSize) != 0)
            removeDataFile(SUMMARY_CACHE_NAME);
        return;
    }
    SummaryCacheTrailer trailer{};
    trailer.magic = SUMMARY_TRAILER_MAGIC;
    trailer.trailerSize = sizeof trailer;
    trailer.bootId = state.bootId;
    trailer.bootFirstSlot = state.log.bootFirstSlot();
    savePeriodMarks(state.marks, trailer.marks);
    // While the log stands nowhere (its folder removed), this summary holds
    // what no log does, and no count can tell.
    trailer.logEntryCount = state.log.isOpen() ? state.log.header().entryCount : LOG_ENTRIES_UNKNOWN;
    int32_t zoneOffset = 0;
    trailer.zoneOffsetSeconds =
        platform::localZoneOffset(state.summary.sampleTime, zoneOffset) ? zoneOffset : ZONE_OFFSET_UNKNOWN;
    saveLinkTracking(state.links, trailer.links);
    saveWaitingUsage(state.waiting, trailer.waiting);
    unsigned char image[sizeof state.summary + sizeof trailer];
    std::memcpy(image, &state.summary, sizeof state.summary);
    std::memcpy(image + sizeof state.summary, &trailer, sizeof trailer);
    if (replaceDataFile(SUMMARY_CACHE_NAME, image, sizeof image) == 0)
        return;
    // A full disk makes no new file, but the old cache's blocks take the
    // same number of bytes again. Where even that fails, the old cache
    // stays: the log's entry count it was saved with keeps the next start
    // from trusting it once the log holds more.
    static_cast<void>(rewriteDataFile(SUMMARY_CACHE_NAME, image, sizeof image));
}
