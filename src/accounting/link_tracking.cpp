#include "accounting/link_tracking.h"

#include <utility>

#include "accounting/usage_summary.h"

KnownLink* LinkTracking::find(int32_t index) {
    return const_cast<KnownLink*>(std::as_const(*this).find(index));
}

const KnownLink* LinkTracking::find(int32_t index) const {
    if (index == 0)
        return nullptr;
    for (const KnownLink& link : known) {
        if (link.index == index)
            return &link;
    }
    return nullptr;
}

void saveLinkTracking(const LinkTracking& links, LinkTrackingSection& section) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        StateLink& link = section.behind[category];
        link = StateLink{};
        link.reserved = STATE_LINK_RECORDED;
        const KnownLink* known = links.find(links.behind[category]);
        if (known == nullptr)
            continue;
        link.index = known->index;
        link.reserved |= known->wide ? STATE_LINK_WIDE : 0;
        link.receivedBytes = known->received;
        link.sentBytes = known->sent;
    }
}

void restoreLinkTracking(LinkTracking& links, const LinkTrackingSection* section, bool newBoot) {
    links = LinkTracking{};
    if (newBoot) {
        for (bool& byName : links.readingByName)
            byName = false;
        return;
    }
    if (section == nullptr)
        return;
    for (const StateLink& link : section->behind) {
        if ((link.reserved & STATE_LINK_RECORDED) == 0)
            return;
    }
    int place = 0;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const StateLink& link = section->behind[category];
        links.readingByName[category] = false;
        if (link.index == 0 || links.find(link.index) != nullptr)
            continue;
        KnownLink& known = links.known[place++];
        known.index = link.index;
        known.wide = (link.reserved & STATE_LINK_WIDE) != 0;
        known.received = link.receivedBytes;
        known.sent = link.sentBytes;
        links.behind[category] = link.index;
    }
}
