// The processor's path through the rebuild, a seam for tests and
// benchmarks alone: the daemon's rebuildSummary takes the widest path this
// processor runs and never names one. Only the rebuild's own files, its
// tests and the benchmarks include this header.
#pragma once

#include <cstdint>

#include "accounting/usage_summary.h"
#include "usagelog/usage_log.h"

// How the rebuild counts runs of ordinary entries. `vectorsWhereAvailable`
// takes the widest of the others that the processor has, chosen once per
// process: 512-bit vectors (`avx512`), 256-bit ones (`avx2`), or the
// `portable` form that any processor runs. All count alike.
enum class RebuildPath { vectorsWhereAvailable, avx512, avx2, portable };

// Whether this processor runs `path` (`vectorsWhereAvailable` and `portable`
// always).
bool rebuildPathSupported(RebuildPath path);

// The path that `vectorsWhereAvailable` takes on this processor.
RebuildPath chosenRebuildPath();

// "avx512", "avx2", "portable"; "vectorsWhereAvailable" for that one.
const char* rebuildPathName(RebuildPath path);

// log.rebuildSummaryAt(summary, seenAt) on `path`; -1 also when the
// processor cannot run it.
int rebuildSummaryOnPath(const UsageLog& log, UsageSummary* summary, int32_t seenAt, RebuildPath path);
