// The interface sampler: turns the growth of the interfaces' cumulative byte
// counters into usage in every period block of the summary.
#pragma once

#include <cstdint>

#include "accounting/usage_summary.h"

// Growth above this between two accepted readings is discarded.
inline constexpr uint64_t MAX_ACCEPTED_DELTA = uint64_t{1} << 30;

// Reads the counters of "en0", "pdp_ip0" and "pdp_ip2", starts a new day,
// week or billing period where one has begun, adds the growth, appends
// pending usage to the usage log for every category whose last write is at
// least logInterval seconds old, and starts the limit alert when a monthly
// limit is reached. 0 for a null summary, -1 when the interface list cannot
// be obtained (the summary is then untouched), 1 after a completed sample.
int32_t sampleInterfaces(UsageSummary* summary, uint32_t logInterval);
