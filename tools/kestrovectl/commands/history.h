// `kestrovectl history`, for the command and its tests.
#pragma once

#include "usage_history.h"
#include "tool_options.h"

// Reads the log, finds the billing day and prints the rows the request asks
// for. Returns an exit status; messages go to stderr.
int showHistory(const HistoryRequest& request, const ToolOptions& options);
