// The usage log "00001.dat": a 64-byte header followed by 16-byte slots, the
// permanent record of every byte counted, from which all totals can be
// rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "accounting/usage_summary.h"
#include "usagelog/log_records.h"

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
