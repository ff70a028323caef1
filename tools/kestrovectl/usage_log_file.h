// Reads the usage log "00001.dat" as the daemon's own rules read it: the
// header, then the records in its counted slots, pairs joined, and where
// those rules would make a rebuild stop or count a slot differently.
//
// A year of logging is millions of slots: UsageLogReader decodes them from
// a bounded buffer and hands each record and damage to a LogSink as it
// goes, so that what a reader keeps is up to the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data_files.h"
#include "usagelog/log_records.h"

// One record as the rebuild counts it.
struct LogRecord {
    size_t slot;  // index of its first slot
    int32_t time;
    uint32_t category;  // the low four bits of its flags; above 2 counts in no category
    uint64_t in;
    uint64_t out;
    bool pair;  // written as an IN half and an OUT half

    bool operator==(const LogRecord&) const = default;
};

// Something in the file that the daemon's rules do not read as written.
struct LogDamage {
    size_t slot;        // the slot it concerns (or the slot count for the file's end)
    bool stopsRebuild;  // a rebuild from this log fails here
    std::string text;   // one line, no line end

    bool operator==(const LogDamage&) const = default;
};

// What the header and the file's length tell before any record is read.
struct LogLayout {
    size_t fileSize = 0;
    UsageLogHeader header{};      // as stored, entryCount included
    bool headerAccepted = false;  // the daemon would keep this log rather than start a new one
    size_t wholeSlots = 0;        // complete slots after the header
    // The entry count the daemon works with once it has brought the stored
    // one into line with the file's length; countRepaired when the stored
    // count disagreed with the file's whole slots (the last run that
    // appended did not shut down, so start-up also distrusts the cache).
    uint32_t countedSlots = 0;
    bool countRepaired = false;
    size_t strayBytes = 0;  // bytes after the last whole slot
};

// The whole decoding of a log, for logs small enough to hold.
struct DecodedLog : LogLayout {
    std::vector<LogRecord> records;
    std::vector<LogDamage> damage;
};

// Takes the decoding in slot order: a record first, then the damage at its
// slot, then the damage at its second slot (a pair's OUT half); damage at a
// slot where no record begins comes before the next record. Damage of one
// slot comes in a fixed order, the header's first.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void record(const LogRecord& record) = 0;
    virtual void damage(const LogDamage& damage) = 0;
    // False stops the decoding early (the output went away).
    virtual bool keepGoing() const { return true; }
};

// The largest file taken for a usage log: decades of the busiest logging
// the daemon does (three records every 30 seconds, 16 bytes each).
inline constexpr size_t USAGE_LOG_SIZE_CAP = size_t{1} << 30;

// The data folder's usage log on this host (below the root --root chose).
std::string defaultUsageLogPath();

// An open usage log. open() reads the header and learns the layout;
// decode() then reads the slots block by block, as often as asked, each
// time the same bytes up to the length open() found.
class UsageLogReader {
public:
    // Opens only a regular file, without ever blocking on a FIFO or device.
    // The data folder's own log (defaultUsageLogPath) is opened never
    // through a symbolic link, at the folder or at the file; any other path
    // is followed as the user named it. False with `error` set when it
    // cannot be read or is not a usage log at all.
    bool open(const std::string& path, std::string& error);
    const LogLayout& layout() const { return layout_; }
    // Hands every record and damage to `sink` in slot order. False with
    // `error` set when a read fails or the file became shorter meanwhile
    // (the sink has had what came before).
    // With `fromSlot`, the decoding begins at that slot, which must begin
    // a record (see recordStartFrom); damage before it is not looked for.
    bool decode(LogSink& sink, std::string& error, size_t fromSlot = 0);

    // The first counted slot at or after `slot` that begins a record: a
    // pair's OUT half is passed over.
    bool recordStartFrom(size_t slot, size_t& start, std::string& error);
    // Where the last `count` records begin (the first counted slot at or
    // after `notBefore`); reads only the log's end.
    bool lastRecordsStart(size_t count, size_t notBefore, size_t& slot, std::string& error);

private:
    bool slotAt(size_t index, UsageLogEntry& slot, std::string& error);

    std::string path_;
    RegularFile file_;
    LogLayout layout_;
    // The block of slots read last: `blockSlots_` slots from `blockFirst_`.
    std::vector<uint8_t> block_;
    size_t blockFirst_ = 0;
    size_t blockSlots_ = 0;
};

// Reads the whole log at `path` into `log` (opened as UsageLogReader opens
// it), its damage listed. False with `error` set as open() and decode() set it.
bool readUsageLogFile(const std::string& path, DecodedLog& log, std::string& error);

// The first damage that makes a rebuild from the log fail, or nullptr.
const LogDamage* firstStop(const DecodedLog& log);
