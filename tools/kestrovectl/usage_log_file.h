// How kestrovectl opens a usage log "00001.dat": the data folder's own, or
// a file the user names, opened as data_files opens every file (a regular
// file only, never blocking, never through a link in the data folder). The
// reading itself is the daemon's: UsageLogReader (usagelog/log_reader.h).
#pragma once

#include <cstddef>
#include <string>

#include "data_files.h"
#include "usagelog/log_reader.h"

// The largest file taken for a usage log: decades of the busiest logging
// the daemon does (three records every 30 seconds, 16 bytes each).
inline constexpr size_t USAGE_LOG_SIZE_CAP = size_t{1} << 30;

// The data folder's usage log on this host (below the root --root chose).
std::string defaultUsageLogPath();

// A usage log that kestrovectl opened: the shared reader over the file.
class UsageLogFile : public UsageLogReader {
public:
    // Opens only a regular file, without ever blocking on a FIFO or device.
    // The data folder's own log (defaultUsageLogPath) is opened never
    // through a symbolic link, at the folder or at the file; any other path
    // is followed as the user named it. False with `error` set when it
    // cannot be read, is larger than USAGE_LOG_SIZE_CAP or is not a usage
    // log at all.
    bool open(const std::string& path, std::string& error);

private:
    RegularFile file_;
};

// Reads the whole log at `path` into `log` (opened as UsageLogFile opens
// it), its damage listed. False with `error` set as open() and decode() set it.
bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error);
