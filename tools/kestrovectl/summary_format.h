// Text forms of what the daemon keeps: sizes, times and the whole usage
// summary, shared by the commands that show a summary from the socket and
// from the cache file.
#pragma once

#include <cstdint>
#include <string>

#include "accounting/usage_summary.h"

// "512 B", "1.5 KiB", "2.0 GiB": binary units, one decimal above bytes.
std::string humanSize(uint64_t bytes);

// A size with its exact byte count: "1.5 MiB (1572864 bytes)".
std::string sizeWithBytes(uint64_t bytes);

// A time in local time with its raw seconds: "2023-11-14 22:13:20 UTC (1700000000)".
std::string localTimeText(int32_t time);

// The whole summary as lines of text, each ending in a line end.
std::string formatSummary(const UsageSummary& summary);
