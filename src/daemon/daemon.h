// The daemon process: start-up, the control socket and its main loop, and
// the orderly shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/usage_summary.h"

// Runs the daemon from start-up to shutdown; the process's exit status.
int runDaemon();

// Stores 1 in stopRequested for SIGQUIT and SIGTERM; nothing else.
void onStopSignal(int signalNumber);

// Ignores SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE and SIGHUP and sends
// SIGQUIT and SIGTERM to onStopSignal.
void setSignalDispositions();

// Takes the lock that lets one daemon run at a time and holds it until the
// process ends. -1 when another daemon holds it (or it cannot be taken): the
// process must then end at once and change nothing.
int acquireInstanceLock();

// Binds the server socket and serves requests until a stop; then closes and
// removes the socket. Returns at once when the socket cannot be set up.
void serveControlSocket(UsageSummary* summary);

// Sends `length` bytes of `data` as one datagram to the client's reply
// socket; a failed send is ignored.
void replyToClient(int socket, uint16_t clientNumber, const void* data, size_t length);

// Fills the working record from the summary cache, or else from a rebuild of
// the usage log, or else as a new record; then clears the since-boot figures
// of a record that predates the current boot.
void recoverSummary(UsageSummary* summary);

// Replaces the cache file with the summary's image as a whole; when that
// fails, removes the old cache so that the next start rebuilds.
void saveSummaryCache(const UsageSummary* summary);
