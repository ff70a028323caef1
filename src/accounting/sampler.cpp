#include "accounting/sampler.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/period_starts.h"
#include "accounting/usage_summary.h"
#include "accounting/waiting_usage.h"
#include "common/common.h"
#include "platform/platform.h"

namespace {

constexpr const char* WATCHED_INTERFACES[CATEGORY_COUNT] = {"en0", "pdp_ip0", "pdp_ip2"};
// The interface source hands a host link on under one of the platform's
// watched names when the link carries it as an alternative name: the
// sampler must watch exactly those names.
static_assert(std::size(WATCHED_INTERFACES) == std::size(platform::WATCHED_INTERFACE_NAMES) &&
              std::ranges::equal(WATCHED_INTERFACES, platform::WATCHED_INTERFACE_NAMES,
                                 [](const char* name, std::string_view watched) { return name == watched; }));

// One link's counters as a sample read them.
struct LinkReading {
    int32_t index = 0;  // 0: none
    bool wide = false;
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t hardwareKey = 0;
};

// What one read of the interface list found.
struct Readings {
    // Entries of a watched name without a link index: received and sent per
    // category, summed over them.
    uint64_t counter[COUNTER_COUNT] = {};
    bool byName[CATEGORY_COUNT] = {};
    // The link behind each watched name.
    LinkReading behind[CATEGORY_COUNT];
    // Known links, by their place in the table: seen in this list, and the
    // readings of those behind no watched name.
    bool seen[KNOWN_LINK_CAPACITY] = {};
    LinkReading elsewhere[KNOWN_LINK_CAPACITY];
    // Known links whose index another link has now.
    bool replaced[KNOWN_LINK_CAPACITY] = {};
    LinkTracking* links = nullptr;
    // Every link event since the previous sample was heard.
    bool eventsWhole = false;
};

// Whether the link listed as `link` is the known one with its index. A
// link followed from the sample before, with every event since heard (none
// removed it), is the same whatever its address now. Any other (vanished,
// restored from the state, or with events missed) is another link when its
// hardware address differs, or when its 64-bit counters are below the kept
// ones, since they never fall while the link exists but for a driver's
// reset, which a link followed all along shows.
bool sameLink(const KnownLink& known, const LinkReading& link, bool eventsWhole) {
    if (known.present && eventsWhole)
        return true;
    if (known.hardwareKey != 0 && link.hardwareKey != 0 && known.hardwareKey != link.hardwareKey)
        return false;
    if (known.present)
        return true;
    return !(known.wide && link.wide && (link.received < known.received || link.sent < known.sent));
}

int watchedCategory(const char* name) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (std::strcmp(name, WATCHED_INTERFACES[category]) == 0)
            return category;
    }
    return -1;
}

void addEntry(const platform::InterfaceEntry& entry, void* context) {
    if (entry.hasAddress && !entry.linkLevel)
        return;
    if (entry.name == nullptr || !entry.hasStats)
        return;
    auto& readings = *static_cast<Readings*>(context);
    const int category = watchedCategory(entry.name);
    if (category >= 0 && entry.index == 0) {
        readings.counter[2 * category] += entry.receivedBytes;
        readings.counter[2 * category + 1] += entry.sentBytes;
        readings.byName[category] = true;
        return;
    }
    if (entry.index == 0)
        return;
    LinkReading link;
    link.index = entry.index;
    link.wide = entry.hasStats64;
    link.received = entry.hasStats64 ? entry.receivedBytes64 : entry.receivedBytes;
    link.sent = entry.hasStats64 ? entry.sentBytes64 : entry.sentBytes;
    link.hardwareKey = entry.hardwareKey;
    const KnownLink* known = readings.links->find(entry.index);
    auto place = known == nullptr ? -1 : known - readings.links->known;
    if (place >= 0 && !sameLink(*known, link, readings.eventsWhole)) {
        readings.replaced[place] = true;
        place = -1;
    }
    if (place >= 0)
        readings.seen[place] = true;
    if (category >= 0) {
        if (readings.behind[category].index == 0)  // one link per name
            readings.behind[category] = link;
    } else if (place >= 0) {
        readings.elsewhere[place] = link;
    }
}

// Follows what the kernel told of a link: one it removed is forgotten (a
// link later listed with its index is another one), one that moved to
// another namespace is kept, as it may come back. A removal of an index
// whose known link moved away is of another link that took the index
// meanwhile, unless the known one came back first (listed with its
// address).
void noteLinkEvent(const platform::LinkEvent& event, void* context) {
    LinkTracking& links = *static_cast<Readings*>(context)->links;
    KnownLink* known = links.find(event.index);
    if (known == nullptr)
        return;
    const bool sameAddress =
        known->hardwareKey == 0 || event.hardwareKey == 0 || known->hardwareKey == event.hardwareKey;
    switch (event.kind) {
    case platform::LinkEventKind::movedAway:
        known->away = true;
        break;
    case platform::LinkEventKind::listed:
        if (known->away && sameAddress)
            known->away = false;
        break;
    case platform::LinkEventKind::removed:
        if (!known->away)
            *known = KnownLink{};
        break;
    }
}

void clearTotals(TrafficTotals& totals) {
    std::memset(&totals, 0, sizeof totals);
}

// Whether a period whose start on the current clock is `start` has begun
// since the previous sample, by the rule of sampleCounters. `previous` and
// `markedAt` are on the current clock: when the previous sample was taken
// and when the block began the period it counts.
bool periodBegins(int64_t start, int64_t counted, double previous, double markedAt) {
    if (start > counted)
        return true;
    if (static_cast<double>(start) <= previous)
        return false;
    return start != counted || markedAt < static_cast<double>(start) - PERIOD_REPEAT_TOLERANCE;
}

// The wall time now of something `then` seconds after the boot, with `now`
// the wall time `uptime` seconds after it.
double wallTimeOf(double then, double now, double uptime) {
    return now - std::max(0.0, uptime - then);
}

// Clears, or sets to this boot's traffic, the totals of every period that
// has begun since the previous sample. Runs before this sample's growth is
// added, so that all growth it measures counts in the new periods.
void rollOver(UsageSummary& summary, PeriodMarks& marks, double uptime) {
    const auto now = static_cast<double>(timeValue(summary.sampleTime));
    // The latest sample and the boot, both on the current wall clock.
    const double previous = wallTimeOf(marks.latestSampleUptime, now, uptime);
    const double boot = now - uptime;
    noteLatestSample(marks, uptime);

    const PeriodStarts& starts = periodStartsAt(marks, summary, summary.sampleTime);
    noteSampleDay(marks, summary);
    const int32_t periodStart[PERIOD_MARK_COUNT] = {starts.todayStart, starts.weekStart, starts.billStart};
    const bool inRange[PERIOD_MARK_COUNT] = {starts.todayInRange, starts.weekInRange, starts.billInRange};
    for (int period = 0; period < PERIOD_MARK_COUNT; ++period) {
        const int64_t start = timeValue(periodStart[period]);
        // A start that no clock can reach (a bill day far out of range) or
        // that lies after this sample (a week start day far out of range)
        // begins nothing: the block goes on counting, as on a bill day that
        // a month lacks.
        if (!inRange[period] || start > timeValue(summary.sampleTime))
            continue;
        // A block begun in an earlier boot began its period when it came.
        const double markedAt = marks.markedAt[period] < 0 ? static_cast<double>(timeValue(marks.periodStart[period]))
                                                           : wallTimeOf(marks.markedAt[period], now, uptime);
        if (!periodBegins(start, timeValue(marks.periodStart[period]), previous, markedAt))
            continue;
        markPeriodBegun(marks, static_cast<PeriodBlock>(period), periodStart[period], uptime);
        // Everything this boot counted happened after a start that lies
        // before the boot; of a start since then, only this sample is sure.
        if (static_cast<double>(start) <= boot)
            summary.*MARKED_BLOCKS[period] = summary.sinceBoot;
        else
            clearTotals(summary.*MARKED_BLOCKS[period]);
        if (period == billingBlock) {
            // The limits are monthly: a new billing period arms both alerts
            // again. One still on screen holds back the next until dismissed.
            summary.wifiAlerted = 0;
            summary.gprsAlerted = 0;
        }
    }
}

// The blocks that take a sample's growth beside the pending usage, which
// takes it with its part of the day (addPendingUsage).
constexpr TrafficTotals UsageSummary::*COUNTED_BLOCKS[] = {
    &UsageSummary::sinceBoot, &UsageSummary::allTime,       &UsageSummary::today,
    &UsageSummary::thisWeek,  &UsageSummary::billingPeriod,
};
static_assert(std::size(COUNTED_BLOCKS) + 1 == PERIOD_BLOCK_COUNT);

// Adds the growth of one counter to this sample's accepted growth.
void accept(TrafficTotals& accepted, int counter, uint64_t growth) {
    accepted.*COUNTERS[counter] += growth;
}

// Adds this sample's accepted growth to every period block, and to the
// pending usage and its part of the day that the today block counts.
void addGrowth(UsageSummary& summary, const PeriodMarks& marks, WaitingUsage& waiting, const TrafficTotals& accepted) {
    for (TrafficTotals UsageSummary::*block : COUNTED_BLOCKS)
        addTotals(summary.*block, accepted);
    addPendingUsage(summary.pending, waiting, accepted, marks.periodStart[todayBlock], summary.sampleTime);
}

// Accepts the growth of one counter from its stored reading to this one,
// by the name alone, and returns it, also when it is discarded.
uint64_t applyDelta(UsageSummary& summary, TrafficTotals& accepted, int counter, uint64_t reading) {
    if (reading == 0)
        return 0;  // an absent interface or a zero counter keeps its stored reading
    uint64_t& stored = summary.lastCounters.*COUNTERS[counter];
    // A stored reading above this one means the 32-bit counter wrapped.
    const uint64_t adjusted = stored > reading ? reading + (uint64_t{1} << 32) : reading;
    const uint64_t growth = adjusted - stored;
    // Growth beyond the limit cannot be trusted (a counter that started
    // again, or a gap in which it may have wrapped more than once), but this
    // reading is the right base for the growth that follows it.
    stored = reading;
    if (growth <= MAX_ACCEPTED_DELTA)
        accept(accepted, counter, growth);
    return growth;
}

// Growth of a known link's counter from `stored` to `reading`. The 64-bit
// counters do not wrap: when they fell, the link counted again from 0. The
// 32-bit ones wrap at 2^32, but the samples come often enough that a wrap
// adds no more than the growth limit: a fall by more than that is the
// counter started again from 0 too, not 4 GiB less a little.
uint64_t linkGrowth(bool wide, uint64_t stored, uint64_t reading) {
    if (wide)
        return reading >= stored ? reading - stored : reading;
    const uint32_t wrapped = static_cast<uint32_t>(reading - stored);
    if (static_cast<uint32_t>(reading) < static_cast<uint32_t>(stored) && wrapped > MAX_ACCEPTED_DELTA)
        return static_cast<uint32_t>(reading);
    return wrapped;
}

// The place for a link not yet known: a free one, or else the one of a
// link that stands behind no watched name now and was seen longest ago (one
// that vanished before one still listed), as the least likely to take a
// name again.
KnownLink& freePlace(LinkTracking& links, const Readings& readings) {
    KnownLink* oldest = nullptr;
    for (KnownLink& known : links.known) {
        if (known.index == 0)
            return known;
        bool behindName = false;
        for (const LinkReading& link : readings.behind)
            behindName = behindName || link.index == known.index;
        if (!behindName && (oldest == nullptr || known.lastSeen < oldest->lastSeen))
            oldest = &known;
    }
    return oldest != nullptr ? *oldest : links.known[0];  // null not reached: more places than names
}

// Counts the growth of the link behind the name of `category` and follows
// the link from this reading on; returns the growth that tells how fast the
// link carries traffic.
uint64_t countLink(UsageSummary& summary, TrafficTotals& accepted, LinkTracking& links, const Readings& readings,
                   int category) {
    const LinkReading& link = readings.behind[category];
    const int in = 2 * category;
    const int out = in + 1;
    KnownLink* known = links.find(link.index);
    uint64_t rate = 0;
    if (known != nullptr) {
        const bool wide = known->wide && link.wide;
        const uint64_t grewIn = linkGrowth(wide, known->received, link.received);
        const uint64_t grewOut = linkGrowth(wide, known->sent, link.sent);
        accept(accepted, in, grewIn);
        accept(accepted, out, grewOut);
        rate = std::max(grewIn, grewOut);
    } else if (links.readingByName[category]) {
        rate = std::max(applyDelta(summary, accepted, in, static_cast<uint32_t>(link.received)),
                        applyDelta(summary, accepted, out, static_cast<uint32_t>(link.sent)));
    } else {
        // What a link new to this boot carried before it appeared tells
        // nothing of its rate.
        if (link.received <= MAX_ACCEPTED_DELTA)
            accept(accepted, in, link.received);
        if (link.sent <= MAX_ACCEPTED_DELTA)
            accept(accepted, out, link.sent);
    }
    KnownLink& place = known != nullptr ? *known : freePlace(links, readings);
    if (known == nullptr)
        place = KnownLink{};
    place.index = link.index;
    place.wide = link.wide;
    place.present = true;
    place.received = link.received;
    place.sent = link.sent;
    place.hardwareKey = link.hardwareKey;
    place.lastSeen = links.samples;
    summary.lastCounters.*COUNTERS[in] = static_cast<uint32_t>(link.received);
    summary.lastCounters.*COUNTERS[out] = static_cast<uint32_t>(link.sent);
    links.behind[category] = link.index;
    links.readingByName[category] = false;
    return rate;
}

// Works out this sample's accepted growth into `accepted`, keeps the
// summary's readings and follows the known links; returns the fastest
// counter's growth.
uint64_t countReadings(UsageSummary& summary, TrafficTotals& accepted, LinkTracking& links, const Readings& readings) {
    ++links.samples;
    for (int place = 0; place < KNOWN_LINK_CAPACITY; ++place) {
        KnownLink& known = links.known[place];
        if (readings.replaced[place]) {
            known = KnownLink{};  // another link has its index
            continue;
        }
        // A link that vanished keeps its readings: it may come back.
        known.present = readings.seen[place];
        if (!known.present)
            continue;
        known.lastSeen = links.samples;
        const LinkReading& link = readings.elsewhere[place];
        if (link.index != 0) {
            known.wide = link.wide;
            known.received = link.received;
            known.sent = link.sent;
            known.hardwareKey = link.hardwareKey;
        }
    }
    uint64_t fastestGrowth = 0;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (readings.behind[category].index != 0) {
            fastestGrowth = std::max(fastestGrowth, countLink(summary, accepted, links, readings, category));
            continue;
        }
        links.behind[category] = 0;
        if (!readings.byName[category])
            continue;  // nothing behind the name: its reading stays
        links.readingByName[category] = true;
        for (const int counter : {2 * category, 2 * category + 1})
            fastestGrowth = std::max(fastestGrowth, applyDelta(summary, accepted, counter, readings.counter[counter]));
    }
    return fastestGrowth;
}

void noteSampleTiming(SampleTiming& timing, double readAt, uint64_t fastestGrowth) {
    timing.suggestedDelay =
        timing.latestSampleAt < 0 ? LOG_INTERVAL : sampleDelayFor(fastestGrowth, readAt - timing.latestSampleAt);
    timing.latestSampleAt = readAt;
}

}  // namespace

int32_t sampleCounters(UsageSummary* summary, SampleTiming& timing, PeriodMarks& marks, LinkTracking& links,
                       WaitingUsage& waiting) {
    if (summary == nullptr)
        return 0;
    Readings readings;
    readings.links = &links;
    if (platform::readInterfacesAndEvents(addEntry, noteLinkEvent, &readings, readings.eventsWhole) != 0)
        return -1;
    const double readAt = platform::monotonicSeconds();

    const int32_t now = platform::currentTime();
    const double uptime = platform::secondsSinceBoot();
    if (!marks.known)
        markPeriodsAt(marks, *summary, summary->sampleTime, uptimeAt(summary->sampleTime, now, uptime));
    summary->sampleTime = now;
    rollOver(*summary, marks, uptime);

    TrafficTotals accepted{};
    const uint64_t fastestGrowth = countReadings(*summary, accepted, links, readings);
    addGrowth(*summary, marks, waiting, accepted);
    noteSampleTiming(timing, readAt, fastestGrowth);
    return 1;
}

double nextSampleDelay(const SampleTiming& timing) {
    return timing.suggestedDelay;
}

double sampleDelayFor(uint64_t growth, double elapsed) {
    if (growth == 0)
        return LOG_INTERVAL;
    const double delay = elapsed * static_cast<double>(SAMPLE_GROWTH_TARGET) / static_cast<double>(growth);
    return std::clamp(delay, MIN_SAMPLE_DELAY, static_cast<double>(LOG_INTERVAL));
}
