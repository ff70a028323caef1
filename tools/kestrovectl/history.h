// kestrovectl history: usage per local hour, local day or billing period,
// read from the usage log and shown as a table, JSON or an SVG bar chart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool_options.h"
#include "usage_log_file.h"

struct HistoryRequest {
    enum class Unit { hours, days, periods } unit = Unit::days;
    int count = 14;
    bool json = false;
    std::string svgPath;  // empty: no chart
    std::string logPath;  // empty: the data folder's usage log
};

// Reads the log, finds the billing day and prints the rows the request asks
// for. Returns an exit status; messages go to stderr.
int showHistory(const HistoryRequest& request, const ToolOptions& options);
