// The user's settings: billing day and monthly limits.
#pragma once

#include <cstdint>

#include "accounting/usage_summary.h"

// Reads the settings into the summary. 0 when it has run to the end, -1 for
// a null summary.
int32_t loadSettings(UsageSummary* summary);
