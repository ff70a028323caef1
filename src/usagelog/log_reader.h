// The one reader of the usage log "00001.dat", for the daemon and for
// kestrovectl: whether the header makes a log at all, the slots counted
// once the entry count is brought into line with the file's length, and
// the records of those slots, pairs joined, with every spot that the
// rebuild stops at or reads otherwise than it was written.
//
// The daemon's open takes the header verdict and the count; the rebuild's
// pass one slot at a time takes the record decoding; kestrovectl takes the
// whole reading. A year of logging is millions of slots: UsageLogReader
// decodes them from a bounded buffer and hands each record and damage to
// a LogSink as it goes, so that what a reader keeps is up to the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "usagelog/log_records.h"

// Where the reader gets the log's bytes: the daemon's open descriptor, or
// the file kestrovectl opened (never blocking, never through a link).
class LogSource {
public:
    virtual ~LogSource() = default;
    // The file's length, as learnt when it was opened.
    virtual uint64_t size() const = 0;
    // Reads `length` bytes at `offset`, all of them: false with `error` set
    // (a line naming the file) when a read fails or the file ends before them.
    virtual bool readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const = 0;
    // The file as messages name it.
    virtual std::string name() const = 0;
};

// Reads `length` bytes at `offset` of the descriptor `fd`, all of them,
// going on after an interruption: 0 when they are in, the errno of a failed
// read, or -1 when the file ends before them. The sources word the failure
// each in its own way.
int readAllAt(int fd, uint64_t offset, uint8_t* into, size_t length);

// A log open at a descriptor that someone else owns and closes.
class DescriptorSource : public LogSource {
public:
    DescriptorSource(int fd, uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const override;
    std::string name() const override { return name_; }

private:
    int fd_;
    uint64_t size_;
    std::string name_;
};

// What a header makes of the file: a log the daemon keeps, a damaged log
// (one of its size and version right) that the daemon sets aside but whose
// slots still read, or something else altogether.
enum class LogHeaderVerdict { accepted, damagedButReadable, notALog };

LogHeaderVerdict judgeLogHeader(const UsageLogHeader& header);

// The entry count that the daemon works with, from the whole slots of the
// file and the count its header stores.
struct LogCount {
    uint32_t countedSlots = 0;
    // The stored count disagreed with the whole slots: the last run that
    // appended did not shut down, so start-up also distrusts the cache.
    bool countRepaired = false;
};

// Brings `storedCount` into line with the `wholeSlots` of `source`: a lone
// IN half at the end is a pair whose second half never reached the file,
// and stays out of the count. Reads the last slot alone, and only when the
// counts disagree. False with `error` set when that slot cannot be read;
// `count` then holds every whole slot.
bool countLogSlots(const LogSource& source, uint64_t wholeSlots, uint32_t storedCount, LogCount& count,
                   std::string& error);

// What the header and the file's length tell before any record is read.
struct LogLayout {
    size_t fileSize = 0;
    UsageLogHeader header{};      // as stored, entryCount included
    bool headerAccepted = false;  // the daemon would keep this log rather than start a new one
    size_t wholeSlots = 0;        // complete slots after the header
    // The entry count the daemon works with (countLogSlots); countRepaired
    // when the stored count disagreed with the file's whole slots.
    uint32_t countedSlots = 0;
    bool countRepaired = false;
    size_t strayBytes = 0;  // bytes after the last whole slot
};

// Learns the layout of the log in `source` from its header and, where the
// count needs repair, its last slot: never the whole log. False with
// `error` set when the file cannot be read or is not a usage log at all
// (shorter than a header, or neither the header's size nor its version).
bool readLogLayout(const LogSource& source, LogLayout& layout, std::string& error);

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

// How many slots the record that begins with `first` takes: 1 for a
// compact entry, 2 for a pair (an IN half, or a slot with neither bit read
// as one), 0 where no record can begin (an OUT half alone: the rebuild
// stops there).
inline uint32_t recordSlots(const UsageLogEntry& first) {
    if (isCompactEntry(first))
        return 1;
    return isStrayOutHalf(first) ? 0 : 2;
}

// The record whose recordSlots(slots[0]) slots stand at `slots`, the first
// of them slot `index` of the log. A pair's second slot counts as its OUT
// half only as isOutHalfOf says; else the pair's out count is 0.
LogRecord decodeRecord(size_t index, const UsageLogEntry* slots);

// Something in the file that the daemon's rules do not read as written.
struct LogDamage {
    size_t slot;        // the slot it concerns (or the slot count for the file's end)
    bool stopsRebuild;  // a rebuild from this log fails here
    std::string text;   // one line, no line end

    bool operator==(const LogDamage&) const = default;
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

// A usage log read from a source. open() learns the layout (readLogLayout);
// decode() then reads the slots block by block, as often as asked, each
// time the same bytes up to the length open() found.
class UsageLogReader {
public:
    // `source` stays in use until the next open or the reader's end. False
    // with `error` set as readLogLayout sets it.
    bool open(const LogSource& source, std::string& error);
    const LogLayout& layout() const { return layout_; }
    // Hands every record and damage to `sink` in slot order, reading on
    // past the spots where a rebuild stops, so that the rest of the log is
    // still shown. False with `error` set when a read fails or the file
    // became shorter meanwhile (the sink has had what came before).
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

    const LogSource* source_ = nullptr;
    LogLayout layout_;
    // The block of slots read last: `blockSlots_` slots from `blockFirst_`.
    std::vector<uint8_t> block_;
    size_t blockFirst_ = 0;
    size_t blockSlots_ = 0;
};

// The whole decoding of a log, for logs small enough to hold.
struct DecodedLog : LogLayout {
    std::vector<LogRecord> records;
    std::vector<LogDamage> damage;
};

// Decodes the whole log that `reader` opened into `log`, its damage
// listed. False with `error` set as decode() sets it.
bool decodeWholeLog(UsageLogReader& reader, DecodedLog& log, std::string& error);

// Reads the whole log in `source` into `log`. False with `error` set as
// UsageLogReader's open() and decode() set it.
bool readUsageLog(const LogSource& source, DecodedLog& log, std::string& error);

// The first damage that makes a rebuild from the log fail, or nullptr.
const LogDamage* firstStop(const DecodedLog& log);
