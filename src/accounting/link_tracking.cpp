/*
 * Saves the link tracking into two fixed-layout sections and rebuilds it from them at a start.
 * Saving writes the link behind each category and the whole known-link table. Restoring resets
 * everything and stops there after another boot or in another network namespace. Otherwise it
 * refills the table, then gives each category's link a place, taking the entry seen longest ago
 * when the table is full.
 */
#include "accounting/link_tracking.h"

#include <utility>

#include "accounting/usage_summary.h"

KnownLink* LinkTracking::find(int32_t index) {
    return const_cast<KnownLink*>(std::as_const(*this).find(index));
}

const KnownLink* LinkTracking::find(int32_t index) const {
    // Index 0 marks a free place, so no lookup ever matches one.
    if (index == 0)
        return nullptr;
    for (const KnownLink& link : known) {
        if (link.index == index)
            return &link;
    }
    return nullptr;
}

namespace {

void saveBehindNames(const LinkTracking& links, LinkTrackingSection& section) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        StateLink& link = section.behind[category];
        // Reset so that a category with no known link saves index 0 and zero counters, yet still
        // carries the recorded bit.
        link = StateLink{};
        link.reserved = STATE_LINK_RECORDED;
        // An index of 0, or one the table no longer holds, finds nothing and is saved as no link.
        const KnownLink* known = links.find(links.behind[category]);
        if (known == nullptr)
            continue;
        link.index = known->index;
        link.reserved |= known->wide ? STATE_LINK_WIDE : 0;
        link.receivedBytes = known->received;
        link.sentBytes = known->sent;
    }
}

void saveKnownLinks(const LinkTracking& links, KnownLinksSection& table) {
    // Zeroing first saves free places as all-zero entries; present and away are not saved, so a
    // restored link starts as neither.
    table = KnownLinksSection{};
    table.version = KNOWN_LINKS_VERSION;
    table.samples = links.samples;
    table.networkNamespace = links.networkNamespace;
    for (int place = 0; place < KNOWN_LINK_CAPACITY; ++place) {
        const KnownLink& known = links.known[place];
        StateKnownLink& saved = table.known[place];
        if (known.index == 0)
            continue;
        saved.index = known.index;
        saved.flags = known.wide ? STATE_LINK_WIDE : 0;
        saved.receivedBytes = known.received;
        saved.sentBytes = known.sent;
        saved.hardwareKey = known.hardwareKey;
        saved.lastSeen = known.lastSeen;
    }
}

// Every link of the table, none present yet: the first sample tells each
// from a link made again by its address and counters.
void restoreKnownLinks(LinkTracking& links, const KnownLinksSection& table) {
    links.samples = table.samples;
    int place = 0;
    for (const StateKnownLink& saved : table.known) {
        // A duplicate index keeps only its first entry, so place never passes the table's end.
        if (saved.index == 0 || links.find(saved.index) != nullptr)
            continue;
        KnownLink& known = links.known[place++];
        known.index = saved.index;
        known.wide = (saved.flags & STATE_LINK_WIDE) != 0;
        known.received = saved.receivedBytes;
        known.sent = saved.sentBytes;
        known.hardwareKey = saved.hardwareKey;
        known.lastSeen = saved.lastSeen;
    }
}

// The place for a restored link: a free one, or the link seen longest ago.
KnownLink& placeFor(LinkTracking& links) {
    KnownLink* oldest = &links.known[0];
    for (KnownLink& known : links.known) {
        if (known.index == 0)
            return known;
        if (known.lastSeen < oldest->lastSeen)
            oldest = &known;
    }
    return *oldest;
}

}  // namespace

void saveLinkTracking(const LinkTracking& links, LinkTrackingSection& section, KnownLinksSection& table) {
    saveBehindNames(links, section);
    saveKnownLinks(links, table);
}

void restoreLinkTracking(LinkTracking& links, const LinkTrackingSection* section, const KnownLinksSection* table,
                         bool newBoot, uint64_t networkNamespace) {
    links = LinkTracking{};
    links.networkNamespace = networkNamespace;
    // Only a current-version table with both namespaces known can show another namespace; a zero
    // on either side counts as the same.
    const bool otherNamespace = section != nullptr && table != nullptr && table->version == KNOWN_LINKS_VERSION &&
                                table->networkNamespace != 0 && networkNamespace != 0 &&
                                table->networkNamespace != networkNamespace;
    if (newBoot || otherNamespace) {
        // The summary's readings are not of any link here, so no link is measured against them.
        for (bool& byName : links.readingByName)
            byName = false;
        return;
    }
    // Without the section, readingByName keeps its default of true for every category.
    if (section == nullptr)
        return;
    for (const StateLink& link : section->behind) {
        // One entry without the recorded bit means the saving run kept no links: readings stay by
        // name and the table is not loaded.
        if ((link.reserved & STATE_LINK_RECORDED) == 0)
            return;
    }
    if (table != nullptr && table->version == KNOWN_LINKS_VERSION)
        restoreKnownLinks(links, *table);
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const StateLink& link = section->behind[category];
        // Cleared also when the saving run recorded no link behind the name.
        links.readingByName[category] = false;
        if (link.index == 0)
            continue;
        links.behind[category] = link.index;
        if (links.find(link.index) != nullptr)
            continue;
        // A link behind a name but absent from the table takes a free place or the oldest one, and
        // counts as seen at the restored sample count.
        KnownLink& known = placeFor(links);
        known = KnownLink{};
        known.index = link.index;
        known.wide = (link.reserved & STATE_LINK_WIDE) != 0;
        known.received = link.receivedBytes;
        known.sent = link.sentBytes;
        known.lastSeen = links.samples;
    }
}
