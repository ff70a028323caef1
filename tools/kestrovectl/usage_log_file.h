// Reads the usage log "00001.dat" as the daemon's own rules read it: the
// header, then the records in its counted slots, pairs joined, and where
// those rules would make a rebuild stop or count a slot differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usagelog/usage_log.h"

// One record as the rebuild counts it.
struct LogRecord {
    size_t slot;        // index of its first slot
    int32_t time;
    uint32_t category;  // the low four bits of its flags; above 2 counts in no category
    uint64_t in;
    uint64_t out;
    bool pair;          // written as an IN half and an OUT half

    bool operator==(const LogRecord&) const = default;
};

// Something in the file that the daemon's rules do not read as written.
struct LogDamage {
    size_t slot;          // the slot it concerns (or the slot count for the file's end)
    bool stopsRebuild;    // a rebuild from this log fails here
    std::string text;     // one line, no line end

    bool operator==(const LogDamage&) const = default;
};

struct DecodedLog {
    size_t fileSize = 0;
    UsageLogHeader header{};      // as stored, entryCount included
    bool headerAccepted = false;  // the daemon would keep this log rather than start a new one
    size_t wholeSlots = 0;        // complete slots after the header
    std::vector<LogRecord> records;
    std::vector<LogDamage> damage;
    // The entry count the daemon works with once it has brought the stored
    // one into line with the file's length; countRepaired when the stored
    // count disagreed with the file's whole slots (the last run that
    // appended did not shut down, so start-up also distrusts the cache).
    uint32_t countedSlots = 0;
    bool countRepaired = false;
    size_t strayBytes = 0;  // bytes after the last whole slot
};

// The largest file taken for a usage log: decades of the busiest logging
// the daemon does (three records every 30 seconds, 16 bytes each).
inline constexpr size_t USAGE_LOG_SIZE_CAP = size_t{1} << 30;

// The data folder's usage log on this host (below the root --root chose).
std::string defaultUsageLogPath();

// Reads the log at `path`, only a regular file, without ever blocking on a
// FIFO or device. The data folder's own log (defaultUsageLogPath) is opened
// never through a symbolic link, at the folder or at the file; any other
// path is followed as the user named it. False with `error` set when it
// cannot be read or is not a usage log at all; a log with damage inside is
// read and its damage listed.
bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error);

// The first damage that makes a rebuild from the log fail, or nullptr.
const LogDamage* firstStop(const DecodedLog& log);
