// Text forms of what the daemon keeps: sizes, times and the whole usage
// summary, shared by the commands that show a summary from the socket and
// from the cache file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounting/usage_summary.h"
#include "tool_options.h"

// "512 B", "1.5 KiB", "2.0 GiB": binary units, one decimal above bytes.
std::string humanSize(uint64_t bytes);

// Room for the text of any size.
inline constexpr size_t SIZE_TEXT_CAPACITY = 32;

// The text of humanSize, or of the exact count ("1572864 B") when `exact`,
// written into `text` without printf or an allocation: the one formatter of
// sizes, fast enough for a line per record of a year-long log.
std::string_view sizeText(uint64_t bytes, bool exact, char (&text)[SIZE_TEXT_CAPACITY]);

// A size with its exact byte count: "1.5 MiB (1572864 bytes)".
std::string sizeWithBytes(uint64_t bytes);

// A size as the options ask for it: humanSize, or the exact count
// ("1572864 B") with --bytes.
std::string formatSize(uint64_t bytes, const ToolOptions& options);

// A time in local time with its raw seconds: "2023-11-14 22:13:20 UTC (1700000000)".
std::string localTimeText(int32_t time);

// A time in local time as ISO 8601 with its offset: "2023-11-14T22:13:20+00:00".
std::string localIsoTime(int32_t time);

// Every field of the record as lines of text, each ending in a line end.
// Sizes show their exact count beside the unit, or only the count with
// --bytes.
std::string formatSummaryFull(const UsageSummary& summary, const ToolOptions& options);

// formatSummaryFull with the default options.
std::string formatSummary(const UsageSummary& summary);

// The compact view: a row per category with today, this week, this billing
// period and all time (received, sent, together), the limits and their use,
// and the sample time.
std::string formatSummaryTable(const UsageSummary& summary, const ToolOptions& options);

// Receive and send rates per category between two summaries taken
// `seconds` apart, from the growth of their all-time totals.
std::string formatRates(const UsageSummary& before, const UsageSummary& after, double seconds,
                        const ToolOptions& options);

// The whole record as one object: every field under its own name, counts as
// exact integers, each time as {"epoch": seconds, "local": ISO text}.
nlohmann::json summaryJson(const UsageSummary& summary);
