// The views of a whole usage summary, shared by the commands that show one
// from the socket and from the cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "accounting/usage_summary.h"
#include "output_format.h"
#include "tool_options.h"

// Every field of the record as lines of text, each ending in a line end.
// Sizes show their exact count beside the unit, or only the count with
// --bytes.
std::string formatSummaryFull(const UsageSummary& summary, const ToolOptions& options);

// formatSummaryFull with the default options.
std::string formatSummary(const UsageSummary& summary);

// The wide view (summary --wide): a row per category with today, this
// week, this billing period and all time (received, sent, together), the
// limits and their use, and the sample time.
std::string formatSummaryTable(const UsageSummary& summary, const ToolOptions& options);

// The default view, no line wider than `width` where the figures allow: a
// row per category and direction, a column per period, periods with equal
// figures in one column ("today = week"), or the periods one below the
// other when the columns would be wider; then each limit with its use in
// the billing period, and the sample time.
std::string formatSummaryCompact(const UsageSummary& summary, const ToolOptions& options, size_t width = 80);

// Receive and send rates per category between two summaries taken
// `seconds` apart, from the growth of their all-time totals.
std::string formatRates(const UsageSummary& before, const UsageSummary& after, double seconds,
                        const ToolOptions& options);

// The six counters of a block as one object under the record's own names:
// "wifiIn", "wifiOut", "gprsIn", "gprsOut", "hotspotIn", "hotspotOut".
nlohmann::json totalsJson(const TrafficTotals& totals);

// The summary in the words of kestrovectl's output (summary --json):
// "sampleTime" (null when never sampled), "billDay", "weekStartDay",
// "logEpoch", "lastLogTime" per category (null for never), "limits" (bytes,
// null for none) and "alerted" for wifi and cellular, and per period
// ("today", "week", "billingPeriod", "allTime", "sinceBoot", "pending") per
// category ("wifi", "cellular", "hotspot") the bytes "received" and "sent".
nlohmann::json summaryViewJson(const UsageSummary& summary);

// The whole record as one object (cache --json): every field under its own name, counts as
// exact integers, each time as {"epoch": seconds, "local": ISO text}.
nlohmann::json summaryJson(const UsageSummary& summary);
