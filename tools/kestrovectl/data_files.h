// Readers of the files the daemon leaves in its data folder: the usage log
// "00001.dat" and the summary cache "cache". They only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounting/usage_summary.h"
#include "tool_options.h"
#include "usage_log_file.h"

// The data folder's file `name` on this host (below the root --root chose).
std::string dataFolderPath(const char* name);

// Reads the whole regular file at `path` into `bytes`, at most `cap` bytes;
// a FIFO or device is refused without blocking. A file of the data folder
// (dataFolderPath) is never read through a symbolic link, at the folder or
// at its name; any other path is followed. False with `error` set (a line
// naming the path, without the "kestrovectl: " prefix).
bool readRegularFile(const std::string& path, size_t cap, std::vector<uint8_t>& bytes, std::string& error);

// Reads at most the first `length` bytes of the regular file at `path`,
// opened as readRegularFile opens it, and learns its whole size. False with
// `error` set.
bool readFileStart(const std::string& path, size_t length, std::vector<uint8_t>& bytes, uint64_t& fileSize,
                   std::string& error);

// The text of `kestrovectl log` for the log read from `path`: the header, a
// line per record with every damage line at its slot, the totals per
// category and whether a rebuild from it succeeds.
std::string formatUsageLog(const std::string& path, const DecodedLog& log, const ToolOptions& options);

// The same as one JSON object, counts as exact integers.
nlohmann::json usageLogJson(const std::string& path, const DecodedLog& log);

// `kestrovectl log`: the usage log's header, a line per record with every
// damage at its slot, the totals per category, and whether a rebuild from
// it would succeed; or all of it as one JSON object. An empty `path` is the
// data folder's log. EXIT_OK, or EXIT_FAILED with a message on stderr.
int showUsageLog(const std::string& path, bool json, const ToolOptions& options);

// A summary cache file as start-up reads it.
struct SummaryCacheFile {
    size_t fileSize = 0;
    UsageSummary record{};  // its first 400 bytes, the rest of a short file zero
    bool accepted = false;  // start-up would take it rather than rebuild
    std::vector<std::string> rejections;  // why not, a line each
};

// Reads the cache at `path` and judges it by start-up's rules, which also
// look at the usage log beside it. False with `error` set when it cannot be
// read or is no summary cache at all (neither its size nor its version).
bool readSummaryCache(const std::string& path, SummaryCacheFile& cache, std::string& error);

// `kestrovectl cache`: whether the daemon would accept the summary cache at
// start-up, then the whole record; or both as one JSON object. An empty
// `path` is the data folder's cache. EXIT_OK, or EXIT_FAILED with a message
// on stderr (a missing file, or one that is no summary cache at all).
int showSummaryCache(const std::string& path, bool json, const ToolOptions& options);
