#include <cstdio>
#include <cstring>

#include "accounting/carried_usage.h"
#include "accounting/period_starts.h"
#include "accounting/sampler.h"
#include "common/common.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

namespace {

// How the current boot relates to the one the cache was saved in.
enum class BootRelation { same, newer, unknown };

BootRelation bootRelation(const SavedCache& saved, const platform::BootId& bootId) {
    if (!saved.stateRead() || !bootIdKnown(saved.state.bootId) || !bootIdKnown(bootId))
        return BootRelation::unknown;
    return saved.state.bootId == bootId ? BootRelation::same : BootRelation::newer;
}

// Whether the saved record is taken as it stands, by the one judge of the
// cache, with the facts of the log just opened.
bool cacheAccepted(const SavedCache& saved, const UsageLog& log) {
    LogFacts facts;
    facts.known = true;
    facts.entryCount = log.header().entryCount;
    facts.countRepaired = log.countRepaired();
    return judgeSummaryCache(saved, facts).empty();
}

// Where the records of this boot begin in the log, before the summary is
// recovered: nowhere yet in a log made at this start or after another
// boot; where the saving run said in the same boot.
uint32_t bootFirstSlot(BootRelation relation, const SavedCache& saved, const UsageLog& log) {
    const uint32_t entryCount = log.header().entryCount;
    if (log.createdAnew() || relation == BootRelation::newer)
        return entryCount;
    if (relation == BootRelation::same && saved.state.bootFirstSlot <= entryCount)
        return saved.state.bootFirstSlot;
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
bool zoneChanged(const SavedState& saved, int32_t sampleTime) {
    int32_t offset = 0;
    return saved.zoneOffsetSeconds != ZONE_OFFSET_UNKNOWN && platform::localZoneOffset(sampleTime, offset) &&
           offset != saved.zoneOffsetSeconds;
}

// The blocks of a summary saved in another time zone counted again from the
// log in this one: the day, week and billing period around its latest
// sample as this zone has them, plus the part of the pending usage, which is
// in no record yet, of each day that lies in them. The marks then say that
// the blocks count those periods, begun before the latest sample, so that
// the first sample rolls over whatever has begun in this zone since, as
// after any stop. The since-boot totals and readings stay: they are exact.
// When the log cannot be counted, the blocks stay as they were.
void recountPeriodsInZone(DaemonState& state) {
    UsageSummary& summary = state.summary;
    UsageSummary rebuilt;
    initSummary(&rebuilt, summary.billDay);
    rebuilt.weekStartDay = summary.weekStartDay;
    if (state.log.rebuildSummaryAt(&rebuilt, summary.sampleTime) != 0)
        return;
    markPeriodsBegunOnTimeAt(state.marks, summary, summary.sampleTime, state.marks.latestSampleUptime);
    noteSampleDay(state.marks, summary);
    const PeriodStarts& starts = state.marks.starts;
    const uint32_t from[PERIOD_MARK_COUNT] = {countedFrom(starts.todayStart, starts.todayInRange),
                                              countedFrom(starts.weekStart, starts.weekInRange),
                                              countedFrom(starts.billStart, starts.billInRange)};
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period) {
        TrafficTotals& block = summary.*MARKED_BLOCKS[period];
        block = rebuilt.*MARKED_BLOCKS[period];
        addWaitingUsageFrom(block, state.waiting, from[period]);
    }
}

// The wall clock and the time since boot as the start found them, before
// any rebuild.
struct StartClocks {
    int32_t now;
    double uptime;
};

// Where the period blocks of the recovered summary stand against the clocks.
void restoreMarks(DaemonState& state, const SavedCache& saved, bool accepted, BootRelation relation, bool newBoot,
                  StartClocks clocks) {
    PeriodMarks& marks = state.marks;
    const UsageSummary& summary = state.summary;
    const int32_t now = clocks.now;
    const double uptime = clocks.uptime;
    if (!accepted) {
        // The blocks count the periods around now, and the latest sample is
        // this start.
        markPeriodsAt(marks, summary, now, uptime);
    } else if (saved.stateRead()) {
        restorePeriodMarks(marks, saved.state.marks, relation == BootRelation::same);
    } else if (newBoot) {
        // A cache without its state: its blocks count the periods of its
        // latest sample, whose time is trusted as the clock gave it, begun
        // in an earlier boot...
        markPeriodsBegunOnTimeAt(marks, summary, summary.sampleTime, 0);
    } else {
        // ...or in this one.
        markPeriodsAt(marks, summary, summary.sampleTime, uptimeAt(summary.sampleTime, now, uptime));
    }
}

// The log's part of the state: where this boot's records begin, and its
// entry count. While the log stands nowhere (its folder removed), the
// summary holds what no log does, and no count can tell.
void saveLogPosition(const UsageLog& log, SavedState& saved) {
    saved.bootFirstSlot = log.bootFirstSlot();
    saved.logEntryCount = log.isOpen() ? log.header().entryCount : LOG_ENTRIES_UNKNOWN;
}

// The boot the state is saved in, and the zone of the summary's latest
// sample.
void saveBootAndZone(const DaemonState& state, SavedState& saved) {
    saved.bootId = state.bootId;
    int32_t zoneOffset = 0;
    saved.zoneOffsetSeconds =
        platform::localZoneOffset(state.summary.sampleTime, zoneOffset) ? zoneOffset : ZONE_OFFSET_UNKNOWN;
}

// The record the start goes on from: the saved one where the judge takes
// it, else one rebuilt from the log, else a new one.
bool recoverRecord(DaemonState& state, const SavedCache& saved, int32_t billDay) {
    UsageSummary& summary = state.summary;
    if (cacheAccepted(saved, state.log)) {
        summary = saved.record;
        return true;
    }
    initSummary(&summary, billDay);
    if (state.log.rebuildSummary(&summary) != 0) {
        std::fputs("rebuild failed!", stdout);
        // The daemon has nowhere to report that its one message was lost.
        static_cast<void>(std::fflush(stdout));
        initSummary(&summary, billDay);
    }
    return false;
}

// Whether the state saved in this boot names the links it measured and the
// log's entry count then, in a log that still holds every record since:
// the start after a kill can tell what the links carried that no record
// holds. A log made anew or cut, or a state saved without them, cannot.
bool killedRunTraceable(const SavedCache& saved, const UsageLog& log) {
    const SavedState& state = saved.state;
    if (!saved.recordRead || !log.isOpen() || log.createdAnew() || state.logEntryCount == LOG_ENTRIES_UNKNOWN ||
        state.logEntryCount > log.header().entryCount || log.bootFirstSlot() != state.bootFirstSlot)
        return false;
    for (const StateLink& link : state.links.behind) {
        if ((link.reserved & STATE_LINK_RECORDED) == 0)
            return false;
    }
    return true;
}

// A start after a kill in the same boot whose saved record is not taken as
// it stands (the killed run appended to the log since it saved it): what
// the saved links carried since then, with the usage that waited for the
// log then, less what the log took since, waited for the log when the run
// was killed. It counts now, whatever the amount (the links' own counters
// measure it), and the start goes on from the links as they are; a link
// the killed run never measured is new.
void countUsageOfKilledRun(DaemonState& state, const SavedCache& saved, int32_t now) {
    const LinkTrackingSection& section = saved.state.links;
    TrafficTotals logged{};
    LinkNow links[CATEGORY_COUNT];
    if (state.log.loggedSince(saved.state.logEntryCount, logged) != 0 || readSavedLinks(section, links) != 0)
        return;
    TrafficTotals unlogged = savedLinksGrowth(section, links);
    addTotals(unlogged, saved.record.pending);
    for (const auto counter : COUNTERS)
        unlogged.*counter = unlogged.*counter > logged.*counter ? unlogged.*counter - logged.*counter : 0;
    countCarriedUsage(state.summary, state.marks, state.waiting, unlogged, now);
    restoreLinksAfterKill(state.links, state.summary, section, saved.state.knownLinks, platform::networkNamespaceId(),
                          links);
}

}  // namespace

bool savedInBoot(const SavedCache& saved, const platform::BootId& bootId) {
    return bootRelation(saved, bootId) == BootRelation::same;
}

void recoverSummary(DaemonState& state, const SavedCache& saved, int32_t billDay) {
    UsageSummary& summary = state.summary;
    UsageLog& log = state.log;
    const BootRelation relation = bootRelation(saved, state.bootId);
    log.setBootFirstSlot(bootFirstSlot(relation, saved, log));
    const StartClocks clocks{platform::currentTime(), platform::secondsSinceBoot()};
    const bool accepted = recoverRecord(state, saved, billDay);

    // The since-boot figures of an earlier boot; pending usage stays, as it
    // is in no record yet.
    const bool newBoot =
        relation == BootRelation::newer || (relation == BootRelation::unknown && predatesBootByTime(summary));
    if (newBoot) {
        clearSinceBoot(summary);
        if (log.bootFirstSlot() == BOOT_SLOT_UNKNOWN)
            log.setBootFirstSlot(log.header().entryCount);
    }

    // The links come back only from a state saved in this boot, with its
    // summary taken as it stands.
    const bool linksSaved = accepted && relation == BootRelation::same && saved.stateRead();
    restoreLinkTracking(state.links, linksSaved ? &saved.state.links : nullptr,
                        linksSaved ? &saved.state.knownLinks : nullptr, newBoot, platform::networkNamespaceId());
    restoreMarks(state, saved, accepted, relation, newBoot, clocks);

    // The parts of the pending usage by day, told by today's mark as saved,
    // before any recount: a recount adds each part to the periods of its day.
    restoreWaitingUsage(state.waiting, saved.stateRead() ? &saved.state.waiting : nullptr, summary.pending,
                        state.marks.periodStart[todayBlock], summary.sampleTime);

    // The periods follow the zone the daemon runs in. Only a state that
    // says its zone can tell: a cache without one is taken as counted in
    // this one.
    if (accepted && saved.stateRead() && zoneChanged(saved.state, summary.sampleTime))
        recountPeriodsInZone(state);

    if (!accepted && relation == BootRelation::same && killedRunTraceable(saved, log))
        countUsageOfKilledRun(state, saved, clocks.now);
}

void saveSummaryCache(const DaemonState& state) {
    SavedState saved = unknownState();
    saveBootAndZone(state, saved);
    saveLogPosition(state.log, saved);
    savePeriodMarks(state.marks, saved.marks);
    saveLinkTracking(state.links, saved.links, saved.knownLinks);
    saveWaitingUsage(state.waiting, saved.waiting);
    writeSummaryCache(state.summary, summaryImageSize(state.summary), saved);
}
