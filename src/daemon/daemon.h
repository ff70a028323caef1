// The daemon process: start-up, the control socket and its main loop, and
// the orderly shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/usage_summary.h"

// Runs the daemon from start-up to shutdown; the process's exit status.
int runDaemon();

// Binds the server socket and serves requests until a stop; then closes and
// removes the socket. Returns at once when the socket cannot be set up.
void serveControlSocket(UsageSummary* summary);

// Fills the working record from the summary cache, or else from a rebuild of
// the usage log, or else as a new record; then clears the since-boot figures
// of a record that predates the current boot.
void recoverSummary(UsageSummary* summary);

// Replaces the cache file with the summary's image as a whole; when that
// fails, removes the old cache so that the next start rebuilds.
void saveSummaryCache(const UsageSummary* summary);
