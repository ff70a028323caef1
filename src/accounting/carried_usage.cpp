#include "accounting/carried_usage.h"

#include <cstring>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "accounting/waiting_usage.h"
#include "platform/platform.h"

namespace {

struct SavedLinksRead {
    const LinkTrackingSection* section;
    LinkNow* now;
};

// Takes the entry of a saved link: the one under the watched name where
// the link shows under more than one.
void takeSavedLink(const platform::InterfaceEntry& entry, void* context) {
    if (entry.index == 0 || !entry.hasStats || (entry.hasAddress && !entry.linkLevel))
        return;
    const auto& read = *static_cast<SavedLinksRead*>(context);
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        LinkNow& link = read.now[category];
        if (read.section->behind[category].index != entry.index || link.behindName)
            continue;
        link.present = true;
        link.behindName = entry.name != nullptr && entry.name == platform::WATCHED_INTERFACE_NAMES[category];
        link.wide = entry.hasStats64;
        link.received = entry.hasStats64 ? entry.receivedBytes64 : entry.receivedBytes;
        link.sent = entry.hasStats64 ? entry.sentBytes64 : entry.sentBytes;
    }
}

// A saved counter's growth to `reading`, as the sampler counts a known
// link's.
uint64_t grownSince(bool wide, uint64_t saved, uint64_t reading) {
    if (wide)
        return reading >= saved ? reading - saved : reading;
    const auto growth = static_cast<uint32_t>(reading - saved);
    return growth <= MAX_ACCEPTED_DELTA ? growth : 0;
}

// A link behind two watched names counts for the first of them only, as
// the sampler counts it.
bool standsBehindEarlierName(const LinkTrackingSection& section, int category) {
    for (int earlier = 0; earlier < category; ++earlier) {
        if (section.behind[earlier].index == section.behind[category].index)
            return true;
    }
    return false;
}

// The blocks that count a sample's growth beside the pending usage.
constexpr TrafficTotals UsageSummary::*COUNTING_BLOCKS[] = {
    &UsageSummary::sinceBoot, &UsageSummary::allTime,       &UsageSummary::today,
    &UsageSummary::thisWeek,  &UsageSummary::billingPeriod,
};

struct KnownLinksRefresh {
    LinkTracking* links;
    const LinkTrackingSection* section;
};

// Sets a known link behind no saved name that the list still shows as the
// same link (the same hardware address where both have one, 64-bit
// counters that did not fall) to its counters now; one that shows as
// another link is forgotten. The links behind the saved names are taken
// from their own reading (LinkNow).
void refreshKnownLink(const platform::InterfaceEntry& entry, void* context) {
    if (entry.index == 0 || !entry.hasStats || (entry.hasAddress && !entry.linkLevel))
        return;
    const auto& refresh = *static_cast<KnownLinksRefresh*>(context);
    for (const StateLink& saved : refresh.section->behind) {
        if (saved.index == entry.index)
            return;
    }
    KnownLink* known = refresh.links->find(entry.index);
    if (known == nullptr)
        return;
    const uint64_t received = entry.hasStats64 ? entry.receivedBytes64 : entry.receivedBytes;
    const uint64_t sent = entry.hasStats64 ? entry.sentBytes64 : entry.sentBytes;
    const bool otherAddress =
        known->hardwareKey != 0 && entry.hardwareKey != 0 && known->hardwareKey != entry.hardwareKey;
    const bool fell = known->wide && entry.hasStats64 && (received < known->received || sent < known->sent);
    if (otherAddress || fell) {
        *known = KnownLink{};
        return;
    }
    known->wide = entry.hasStats64;
    known->received = received;
    known->sent = sent;
}

}  // namespace

int readSavedLinks(const LinkTrackingSection& section, LinkNow (&now)[CATEGORY_COUNT]) {
    for (LinkNow& link : now)
        link = LinkNow{};
    SavedLinksRead read{&section, now};
    return platform::readInterfaces(takeSavedLink, &read);
}

TrafficTotals savedLinksGrowth(const LinkTrackingSection& section, const LinkNow (&now)[CATEGORY_COUNT]) {
    TrafficTotals growth{};
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const StateLink& saved = section.behind[category];
        const LinkNow& link = now[category];
        if (saved.index == 0 || !link.behindName || standsBehindEarlierName(section, category))
            continue;
        const bool wide = link.wide && (saved.reserved & STATE_LINK_WIDE) != 0;
        receivedOf(growth, category) = grownSince(wide, saved.receivedBytes, link.received);
        sentOf(growth, category) = grownSince(wide, saved.sentBytes, link.sent);
    }
    return growth;
}

void restoreLinksAfterKill(LinkTracking& links, UsageSummary& summary, const LinkTrackingSection& section,
                           const KnownLinksSection& table, uint64_t networkNamespace,
                           const LinkNow (&now)[CATEGORY_COUNT]) {
    restoreLinkTracking(links, &section, &table, false, networkNamespace);
    // What the known links carried after the state was saved is either
    // counted above (the links behind the names) or was no name's: each
    // goes on from its counters now.
    KnownLinksRefresh refresh{&links, &section};
    static_cast<void>(platform::readInterfaces(refreshKnownLink, &refresh));
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        links.readingByName[category] = false;
        const LinkNow& link = now[category];
        const int32_t index = section.behind[category].index;
        KnownLink* known = links.find(index);
        if (known == nullptr)
            continue;
        if (!link.present) {
            *known = KnownLink{};  // gone: a link made with its index is new
            continue;
        }
        known->wide = link.wide;
        known->received = link.received;
        known->sent = link.sent;
        if (!link.behindName)
            continue;
        receivedOf(summary.lastCounters, category) = static_cast<uint32_t>(link.received);
        sentOf(summary.lastCounters, category) = static_cast<uint32_t>(link.sent);
    }
}

void countCarriedUsage(UsageSummary& summary, const PeriodMarks& marks, WaitingUsage& waiting,
                       const TrafficTotals& growth, int32_t now) {
    for (TrafficTotals UsageSummary::*block : COUNTING_BLOCKS)
        addTotals(summary.*block, growth);
    addPendingUsage(summary.pending, waiting, growth, marks.periodStart[todayBlock], now);
}
