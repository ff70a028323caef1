// The links that samples of this boot have measured behind the watched
// names, and the section of the daemon's saved state that keeps the links
// behind the names from one run to the next in the same boot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/usage_summary.h"

// A link measured behind a watched name in this boot: its index and its
// counters at the latest sample (the 64-bit ones where the source has them,
// else the 32-bit ones).
struct KnownLink {
    int32_t index = 0;  // 0: a free place
    bool wide = false;  // the readings are the link's 64-bit counters
    uint64_t received = 0;
    uint64_t sent = 0;
};

// Room for the links behind the three names and for those that have lost
// their name (an alternative name moved away) and may get it back.
inline constexpr int KNOWN_LINK_CAPACITY = 16;

// The links that samples of this boot have measured, followed at every
// sample while they exist, whether or not they stand behind a watched name,
// so that the growth of each is counted only while a name is on it. A link
// that vanished is forgotten: a link made again is a new one.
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
    // boot) or the links came with them.
    bool readingByName[CATEGORY_COUNT] = {true, true, true};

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

// The links behind the names as their section saves them.
void saveLinkTracking(const LinkTracking& links, LinkTrackingSection& section);

// The links at a start. `section` is the saving run's, where it ran in this
// boot and its summary is taken as it stands (else null): the links behind
// the names come back, so that their growth since then counts in full.
// After another boot (`newBoot`) the summary's readings are none, and a
// link is measured from its making; otherwise a reading is the name's
// alone.
void restoreLinkTracking(LinkTracking& links, const LinkTrackingSection* section, bool newBoot);
