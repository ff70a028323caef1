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

// Binds the server socket and serves requests until a stop; then closes and
// removes the socket. Returns at once when the socket cannot be set up.
void serveControlSocket(UsageSummary* summary);

// Sends `length` bytes of `data` as one datagram to the client's reply
// socket; a failed send is ignored.
void replyToClient(int socket, uint16_t clientNumber, const void* data, size_t length);

// Writes the summary's image to the cache file.
void saveSummaryCache(const UsageSummary* summary);
