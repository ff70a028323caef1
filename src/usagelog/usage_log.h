// The usage log "00001.dat": a 64-byte header followed by 16-byte slots, the
// permanent record of every byte counted, from which all totals can be
// rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "accounting/usage_summary.h"

inline constexpr const char* USAGE_LOG_NAME = "00001.dat";
// A log whose header cannot be accepted is kept under this name (or the
// first free of this name followed by ".1", ".2", ...) before a new log is
// started.
inline constexpr const char* DAMAGED_LOG_NAME = "00001.dat.bad";
inline constexpr uint32_t LOG_HEADER_SIZE = 64;
inline constexpr uint32_t LOG_VERSION = 16;
inline constexpr uint32_t LOG_SLOT_SIZE = 16;

// Flag bits of an entry; the low four bits hold the Category.
inline constexpr uint16_t ENTRY_IN = 0x10;
inline constexpr uint16_t ENTRY_OUT = 0x20;
inline constexpr uint16_t ENTRY_CATEGORY_MASK = 0x0f;

struct UsageLogHeader {
    uint32_t headerSize;
    uint32_t version;
    uint32_t entryCount;  // slots in use; a pair counts as two
    int32_t epoch;
    uint8_t reserved[48];
};
static_assert(sizeof(UsageLogHeader) == LOG_HEADER_SIZE);
static_assert(offsetof(UsageLogHeader, headerSize) == 0);
static_assert(offsetof(UsageLogHeader, version) == 4);
static_assert(offsetof(UsageLogHeader, entryCount) == 8);
static_assert(offsetof(UsageLogHeader, epoch) == 12);
static_assert(offsetof(UsageLogHeader, reserved) == 16);

// A compact entry holds both counts whole; a count of 2^32 or more makes a
// pair: an IN half (low word, high word of the in count) followed by an OUT
// half (the same for the out count).
struct UsageLogEntry {
    int32_t time;
    uint16_t flags;
    uint16_t reserved;
    uint32_t word0;
    uint32_t word1;
};
static_assert(sizeof(UsageLogEntry) == LOG_SLOT_SIZE);
static_assert(offsetof(UsageLogEntry, time) == 0);
static_assert(offsetof(UsageLogEntry, flags) == 4);
static_assert(offsetof(UsageLogEntry, reserved) == 6);
static_assert(offsetof(UsageLogEntry, word0) == 8);
static_assert(offsetof(UsageLogEntry, word1) == 12);

// The open log stream (nullptr while closed) and the in-memory header; the
// header on disk is written only at creation and by closeUsageLog.
extern FILE* logFile;
extern UsageLogHeader logHeader;

// Set by openUsageLog when the stored entryCount disagreed with the file:
// the last run that appended did not shut down, so the summary cache (written
// only at shutdown) predates usage that is already in the log.
extern bool logCountRepaired;

// Appends one record at slot entryCount in a single write. 0 when the record
// is in the file and counted; -1 otherwise, with entryCount unchanged and the
// file cut back to its counted slots.
int appendLogEntry(uint32_t category, int32_t time, uint64_t inCount, uint64_t outCount);

// Accepts and opens the log, or creates it anew (setting a damaged one
// aside), and brings entryCount into line with the file's length. -1 when
// the daemon cannot keep a log.
int openUsageLog();

// Writes the in-memory header to the file now and flushes the file to the
// disk; -1 when it did not get there.
int writeLogHeader();

// Writes the in-memory header back and closes the log.
void closeUsageLog();

// Rebuilds the totals of a record just made by initSummary from the whole
// log, as seen from the local clock now. 0 on success; -1 when no log is
// open, the log holds no entries, or its entries cannot be read as written.
int rebuildSummary(UsageSummary* summary);

// Whether the rebuild may count with the processor's vector instructions
// where it has them (true); tests turn it off to check the plain path too.
extern bool rebuildUsesVectors;
