// The daemon process: start-up, the control socket and its main loop, and
// the orderly shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "platform/platform.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

// Everything the daemon keeps from start-up to shutdown, made by runDaemon
// and passed down: the working summary, the open usage log, when the
// latest samples were taken, where the period blocks stand against the
// clocks, the links it follows, the boot it runs in, and whether to stop.
struct DaemonState {
    UsageSummary summary{};
    UsageLog log;
    SampleTiming timing;
    PeriodMarks marks;
    // The links measured behind the watched names in this boot.
    LinkTracking links;
    platform::BootId bootId{};
    // The summary's pending usage by the day it was counted in.
    WaitingUsage waiting;
    // Set by CMD_STOP, and by the main loop once it sees a stop signal;
    // never cleared.
    bool stopRequested = false;
};

// daemon.cpp: the process from start-up to shutdown.

// Runs the daemon from start-up to shutdown; the process's exit status.
int runDaemon();

// control_socket.cpp: the main loop.

// Binds the server socket and serves requests until a stop; then closes and
// removes the socket. Returns at once when the socket cannot be set up.
void serveControlSocket(DaemonState& state);

// sample_tick.cpp: one sample.

// One sample: reads the counters of "en0", "pdp_ip0" and "pdp_ip2", starts
// a new day, week or billing period where one has begun (a new billing
// period also arms both limit alerts again), adds the growth, appends
// pending usage to the usage log for every category whose last write is at
// least logInterval seconds old, and starts the limit alert when a monthly
// limit is reached. -1 when the interface list cannot be obtained (the
// summary is then untouched), 1 after a completed sample.
int32_t sampleInterfaces(DaemonState& state, uint32_t logInterval);

// summary_recovery.cpp: the summary and the state around it, from the
// cache at start and into it at start and shutdown.

// Whether the cache's state was saved in the boot `bootId` (the daemon has
// run in this boot before); false when either boot is not known.
bool savedInBoot(const SavedCache& saved, const platform::BootId& bootId);

// Fills the working record from the saved cache where the judge takes it,
// or else from a rebuild of the open usage log for `billDay`, or else as a
// new record for `billDay`; clears the since-boot figures of a record from
// an earlier boot; and lets each piece of the state take its own part of
// the saved state: where the log's records of this boot begin, the links,
// the marks and the waiting usage. A new boot is told by the boot identity
// saved with the state, and by the times only where the cache has none.
void recoverSummary(DaemonState& state, const SavedCache& saved, int32_t billDay);

// Saves the summary's image as the cache and, beside it, the state that
// each piece of it gives (with the log's entry count): writeSummaryCache.
void saveSummaryCache(const DaemonState& state);
