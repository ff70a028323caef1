// The text and JSON of `kestrovectl log`, for the command and its tests.
#pragma once

#include <cstddef>
#include <string>

#include "output_format.h"
#include "tool_options.h"

// The text of `kestrovectl log` for the log at `path`, written to `out` as
// the log is decoded: the header, a line per record with every damage line
// at its slot, the totals per category and whether a rebuild from it
// succeeds. With `json` the same as one JSON object, counts as exact
// integers, at most USAGE_LOG_JSON_DAMAGE damage entries listed and the rest
// counted in "damageNotListed" (a key only such a log has). False with
// `error` set when the log cannot be read (nothing written when it is no
// usage log at all, or cannot be opened).
bool writeUsageLog(const std::string& path, bool json, const ToolOptions& options, OutputStream& out,
                   std::string& error);

// The damage entries the JSON of a log lists; it counts the rest.
inline constexpr size_t USAGE_LOG_JSON_DAMAGE = 1000;

// `kestrovectl log`: the usage log's header, a line per record with every
// damage at its slot, the totals per category, and whether a rebuild from
// it would succeed; or all of it as one JSON object. An empty `path` is the
// data folder's log. EXIT_OK, or EXIT_FAILED with a message on stderr.
int showUsageLog(const std::string& path, bool json, const ToolOptions& options);
