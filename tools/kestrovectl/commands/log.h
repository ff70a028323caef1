// The text and JSON of `kestrovectl log`, for the command and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output_format.h"
#include "tool_options.h"

// The part of the log shown: the records from a time on, the last few, or
// every one.
struct LogWindow {
    bool since = false;
    int32_t sinceTime = 0;  // with `since`: the first time shown
    size_t tail = 0;        // above 0: only the last this many records
    bool whole() const { return !since && tail == 0; }
};

// The text of `kestrovectl log` for the log at `path`, written to `out` as
// the log is decoded: the header, a line per record with every damage line
// at its slot, the totals per category and whether a rebuild from it
// succeeds. With `json` the same as one JSON object, counts as exact
// integers, at most USAGE_LOG_JSON_DAMAGE damage entries listed and the rest
// counted in "damageNotListed" (a key only such a log has). False with
// `error` set when the log cannot be read (nothing written when it is no
// usage log at all, or cannot be opened).
// With a `window` short of the whole log, only its records and their damage
// are shown (found without reading what comes before), their totals in
// the text; the JSON's totals and rebuild still cover the whole log.
bool writeUsageLog(const std::string& path, bool json, const ToolOptions& options, OutputStream& out,
                   std::string& error, const LogWindow& window = {});

// The damage entries the JSON of a log lists; it counts the rest.
inline constexpr size_t USAGE_LOG_JSON_DAMAGE = 1000;

// `kestrovectl log`: the usage log's header, a line per record with every
// damage at its slot, the totals per category, and whether a rebuild from
// it would succeed; or all of it as one JSON object. An empty `path` is the
// data folder's log. EXIT_OK, or EXIT_FAILED with a message on stderr.
int showUsageLog(const std::string& path, bool json, const ToolOptions& options, const LogWindow& window = {});

// A local date "YYYY-MM-DD" or date and minute "YYYY-MM-DDTHH:MM" as the
// time it begins; false for anything else or a date the calendar lacks.
bool readLocalDate(const std::string& text, int32_t& time);
