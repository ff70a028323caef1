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
};

// Something in the file that the daemon's rules do not read as written.
struct LogDamage {
    size_t slot;          // the slot it concerns (or the slot count for the file's end)
    bool stopsRebuild;    // a rebuild from this log fails here
    std::string text;     // one line, no line end
};

struct DecodedLog {
    size_t fileSize = 0;
    UsageLogHeader header{};
    bool headerAccepted = false;  // the daemon would keep this log rather than start a new one
    size_t wholeSlots = 0;        // complete slots after the header
    std::vector<LogRecord> records;
    std::vector<LogDamage> damage;
};

// Reads the log at `path` (never through a link, only a regular file).
// False with `error` set when it cannot be read or is not a usage log at
// all; a log with damage inside is read and its damage listed.
bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error);
