// `kestrovectl cache`, for the command and its tests.
#pragma once

#include <string>

#include "tool_options.h"

// Whether the daemon would accept the summary cache at start-up, then the
// whole record; or both as one JSON object. An empty `path` is the data
// folder's cache. EXIT_OK, or EXIT_FAILED with a message on stderr (a
// missing file, or one that is no summary cache at all).
int showSummaryCache(const std::string& path, bool json, const ToolOptions& options);
