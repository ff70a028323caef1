// What the links carried while no sample counted it, for a start after the
// daemon was killed in the same boot: the saved state names the links
// behind the watched names and their counters then, and the links still
// hold the bytes since.
#pragma once

#include <cstdint>

#include "accounting/link_tracking.h"
#include "accounting/period_marks.h"
#include "accounting/usage_summary.h"
#include "accounting/waiting_usage.h"

// A saved link as the interface list shows it now.
struct LinkNow {
    bool present = false;     // a link with the saved index exists
    bool behindName = false;  // ...and stands behind the name it was saved behind
    bool wide = false;        // its readings are its 64-bit counters
    uint64_t received = 0;
    uint64_t sent = 0;
};

// The links of `section` as the interface list shows them now, by
// category. -1 when the list cannot be read.
int readSavedLinks(const LinkTrackingSection& section, LinkNow (&now)[CATEGORY_COUNT]);

// What each counter of the saved links grew by since the state was saved:
// all of a known link's growth on its 64-bit counters (from 0 where they
// fell), the 32-bit growth up to MAX_ACCEPTED_DELTA otherwise; nothing
// where the link no longer stands behind its name.
TrafficTotals savedLinksGrowth(const LinkTrackingSection& section, const LinkNow (&now)[CATEGORY_COUNT]);

// The links a start after a kill goes on from: every link the saved state
// knows (`table`, in the namespace `networkNamespace`), each one still
// listed as the same link at its counters now, so that only what it
// carries from now on counts; a link not among them is new. The summary's
// readings of the names with a link behind them become that link's.
void restoreLinksAfterKill(LinkTracking& links, UsageSummary& summary, const LinkTrackingSection& section,
                           const KnownLinksSection& table, uint64_t networkNamespace,
                           const LinkNow (&now)[CATEGORY_COUNT]);

// Counts `growth`, measured at `now`, in every period block and as pending
// usage of the day that the today mark begins, as a sample counts its own.
void countCarriedUsage(UsageSummary& summary, const PeriodMarks& marks, WaitingUsage& waiting,
                       const TrafficTotals& growth, int32_t now);
