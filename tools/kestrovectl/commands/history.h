// `kestrovectl history`, for the command and its tests.
#pragma once

#include "tool_options.h"
#include "usage_history.h"

// Reads the log, finds the billing day and prints the rows the request asks
// for. Returns an exit status; messages go to stderr.
int showHistory(const HistoryRequest& request, const ToolOptions& options);

// The billing day and monthly limits of the running daemon, into `view`;
// its reply also makes it sample, which writes usage that has waited long
// enough into the log read next. False when it does not answer.
bool billDayFromDaemon(const ToolOptions& options, HistoryView& view);
// The same from the summary cache, when the daemon would start from it.
bool billDayFromCache(HistoryView& view);
