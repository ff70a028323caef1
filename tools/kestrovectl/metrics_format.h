// The usage summary as metrics for Prometheus: the text exposition format
// 0.0.4 that node_exporter's textfile collector reads, or OpenMetrics.
#pragma once

#include <string>
#include <string_view>

#include "accounting/usage_summary.h"

enum class MetricsFormat { prometheus, openMetrics };

// The name of the file that `metrics --textfile DIR` writes into DIR: the
// textfile collector reads only files ending in ".prom".
inline constexpr const char* METRICS_TEXTFILE_NAME = "kestrove.prom";

// The metrics of `summary`, or with none (the daemon did not answer) only
// kestrove_up 0. Each family has its HELP and TYPE lines; no sample has a
// timestamp. Bytes per period, category ("wifi", "cellular", "hotspot")
// and direction ("received", "sent"): all time and since boot as counters
// (kestrove_all_time_bytes_total, kestrove_since_boot_bytes_total), today,
// week, billing period and pending as gauges, since they fall back at their
// rollovers and when the pending bytes are logged. Then the monthly limits
// that are set, the alert flags, the billing day and the time of the last
// sample (absent when none was taken). OpenMetrics names a counter's family
// without "_total" and ends with "# EOF".
std::string formatMetrics(const UsageSummary* summary, MetricsFormat format);

// `value` as a label value between double quotes: backslash, double quote
// and line end escaped.
std::string metricsLabelValue(std::string_view value);

// `text` as the text of a HELP line: backslash and line end escaped (and in
// OpenMetrics the double quote too).
std::string metricsHelpText(std::string_view text, MetricsFormat format);
