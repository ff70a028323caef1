// `kestrovectl history`, for the command and its tests.
#pragma once

#include "tool_options.h"
#include "usage_history.h"

// Reads the log, finds the billing day and prints the rows the request asks
// for. Returns an exit status; messages go to stderr.
int showHistory(const HistoryRequest& request, const ToolOptions& options);
