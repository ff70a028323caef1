// The links that samples of this boot have measured behind the watched
// names, and the section of the daemon's saved state that keeps the links
// behind the names from one run to the next in the same boot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/usage_summary.h"

// A link measured behind a watched name in this boot: its index, its
// counters at the latest sample that saw it (the 64-bit ones where the
// source has them, else the 32-bit ones), and what tells it from another
// link made later with the same index.
struct KnownLink {
    int32_t index = 0;  // 0: a free place
    bool wide = false;  // the readings are the link's 64-bit counters
    // Seen by the latest sample: a link followed from sample to sample (its
    // hardware address may change) rather than one that vanished (moved
    // to another network namespace) or was restored from a saved state.
    bool present = false;
    // It moved to another network namespace, by the kernel's event.
    bool away = false;
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t hardwareKey = 0;  // as platform::InterfaceEntry's; 0: none
    uint32_t lastSeen = 0;     // LinkTracking::samples when it was last seen
};

// Room for every link measured behind a name in this boot that may take a
// name again: the three behind the names, those that lost theirs (an
// alternative name moved away) and those that vanished (moved to another
// network namespace). A link the kernel removed leaves at once; when the
// table is full, the link seen longest ago makes room (one that vanished
// before one still listed). So a link keeps its place until 64 links
// measured after it have been seen since it was last seen.
inline constexpr int KNOWN_LINK_CAPACITY = 64;

// The links that samples of this boot have measured, followed at every
// sample while they exist, whether or not they stand behind a watched name,
// so that the growth of each is counted only while a name is on it. A link
// that vanished from the list is kept: it may come back with its index and
// counters. One that comes back with another hardware address, or with
// 64-bit counters below the kept ones, or after the kernel removed it, is
// another link, new to this boot.
struct LinkTracking {
    KnownLink known[KNOWN_LINK_CAPACITY];
    // The index of the link behind each watched name at the latest sample;
    // 0 when none stood behind it, or its index was not known.
    int32_t behind[CATEGORY_COUNT] = {};
    // The summary's lastCounters of the category are a reading of whatever
    // link stood behind the name, with the link not known (a summary saved
    // without its links, or rebuilt): the first link found behind the name
    // is measured against them, by the growth limit. Cleared once a link is
    // measured there, and where the readings are known to be none (a new
    // boot, another network namespace) or the links came with them.
    bool readingByName[CATEGORY_COUNT] = {true, true, true};
    // Samples taken, for KnownLink::lastSeen.
    uint32_t samples = 0;
    // The network namespace the links are of (platform::networkNamespaceId).
    uint64_t networkNamespace = 0;

    // The known link with this index, or null.
    KnownLink* find(int32_t index);
    const KnownLink* find(int32_t index) const;
};

// A link the daemon has measured behind a watched name in this boot, as the
// saved state holds it: the kernel's index of the link and its counters at
// the latest sample.
struct StateLink {
    int32_t index;  // 0: no link measured behind the name
    uint32_t reserved;
    uint64_t receivedBytes;
    uint64_t sentBytes;
};

// Bits of StateLink::reserved. Set on every link of a state whose saving
// run recorded the links (the name had no link when the index is 0); a
// state without them does not tell which link stood behind a name.
inline constexpr uint32_t STATE_LINK_RECORDED = 1;
// The link's readings are its 64-bit counters (else its 32-bit ones).
inline constexpr uint32_t STATE_LINK_WIDE = 2;

static_assert(sizeof(StateLink) == 24);
static_assert(offsetof(StateLink, index) == 0);
static_assert(offsetof(StateLink, receivedBytes) == 8);
static_assert(offsetof(StateLink, sentBytes) == 16);

// The links' section of the saved state: the link behind each watched name
// at the latest sample, by category.
struct LinkTrackingSection {
    StateLink behind[CATEGORY_COUNT];
};

static_assert(CATEGORY_COUNT == 3, "the saved links hold three names");
static_assert(sizeof(LinkTrackingSection) == 72);

// One known link as the state saves it.
struct StateKnownLink {
    int32_t index;   // 0: a free place
    uint32_t flags;  // STATE_LINK_WIDE
    uint64_t receivedBytes;
    uint64_t sentBytes;
    uint64_t hardwareKey;
    uint32_t lastSeen;
    uint32_t reserved;
};

static_assert(sizeof(StateKnownLink) == 40);
static_assert(offsetof(StateKnownLink, receivedBytes) == 8);
static_assert(offsetof(StateKnownLink, hardwareKey) == 24);
static_assert(offsetof(StateKnownLink, lastSeen) == 32);

inline constexpr uint32_t KNOWN_LINKS_VERSION = 1;

// The section of the state that keeps every link measured in this boot,
// whether or not it stands behind a name, and the network namespace they
// are of. A state saved before it reads all zero: version 0.
struct KnownLinksSection {
    uint32_t version;  // KNOWN_LINKS_VERSION
    uint32_t samples;  // LinkTracking::samples
    uint64_t networkNamespace;
    StateKnownLink known[KNOWN_LINK_CAPACITY];
};

static_assert(offsetof(KnownLinksSection, networkNamespace) == 8);
static_assert(offsetof(KnownLinksSection, known) == 16);
static_assert(sizeof(KnownLinksSection) == 16 + 40 * KNOWN_LINK_CAPACITY);

// The links as their sections save them: the one behind each name, and
// every known link.
void saveLinkTracking(const LinkTracking& links, LinkTrackingSection& section, KnownLinksSection& table);

// The links at a start. `section` and `table` are the saving run's, where
// it ran in this boot and its summary is taken as it stands (else null;
// `table` also null or of version 0 in a state saved before it): the links
// behind the names, and every link the boot has measured, come back, so
// that their growth since then counts in full, and a link known behind no
// name that takes one again counts only from then. After another boot
// (`newBoot`), or where the saving run counted in another network
// namespace than `networkNamespace` (links there are not the ones here,
// though their indexes may be), the summary's readings are none and a link
// is measured from its making; otherwise, without the links, a reading is
// the name's alone.
void restoreLinkTracking(LinkTracking& links, const LinkTrackingSection* section, const KnownLinksSection* table,
                         bool newBoot, uint64_t networkNamespace);
