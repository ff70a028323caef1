// The usage log "00001.dat": a 64-byte header followed by 16-byte slots, the
// permanent record of every byte counted, from which all totals can be
// rebuilt.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "accounting/usage_summary.h"
#include "common/data_folder.h"
#include "usagelog/log_records.h"

// One starting figure of a reset: received bytes of one category.
struct LogSeed {
    Category category;
    uint64_t figure;
};

// The open usage log: its stream, the in-memory image of its header and
// whether opening it had to repair the entry count. The header on disk is
// written only at creation, by writeLogHeader and by closeUsageLog.
class UsageLog {
public:
    UsageLog() = default;
    // Closes a stream still open without writing the header: a start that
    // ends early writes nothing more.
    ~UsageLog();
    UsageLog(const UsageLog&) = delete;
    UsageLog& operator=(const UsageLog&) = delete;

    // Accepts and opens the log, or creates it anew (setting a damaged one
    // aside), and brings entryCount into line with the file's length. -1
    // when the daemon cannot keep a log.
    int openUsageLog();

    // Appends one record at slot entryCount in a single write. 0 when the
    // record is in the file and counted; -1 otherwise (also while closed),
    // with entryCount unchanged and the file cut back to its counted slots.
    // The log is first kept on disk (keepOnDisk), and after a record the
    // disk space of the next page is reserved where the file system can.
    int appendLogEntry(uint32_t category, int32_t time, uint64_t inCount, uint64_t outCount);

    // Whether the open log still stands in the data folder. One that was
    // removed or moved away (with its folder or alone) is closed and a log is opened
    // again at its name: in the folder, made again with the look it had
    // where the folder is missing and the process may make it. 0 when a
    // log on disk is open; -1 while there is none (again at the next call).
    // The records of this boot then begin at the end of the log opened.
    int keepOnDisk();

    // Writes the in-memory header to the file now and flushes the file to
    // the disk; -1 when it did not get there.
    int writeLogHeader();

    // Writes the in-memory header back and closes the log.
    void closeUsageLog();

    // Rebuilds the totals of a record just made by initSummary from the
    // whole log, as seen from the local clock now. The records since the
    // boot are those from bootFirstSlot() on; while that is not known, those
    // not older than the boot time and than every record before them. 0 on
    // success; -1 when the log is closed, holds no entries, or its entries
    // cannot be read as written. Runs of ordinary entries are counted in
    // the widest vectors this processor has (rebuild_path.h).
    int rebuildSummary(UsageSummary* summary) const;
    // The same, with today, thisWeek and billingPeriod the periods around
    // `seenAt` rather than now.
    int rebuildSummaryAt(UsageSummary* summary, int32_t seenAt) const;

    // What the records from slot `fromSlot` (where a record begins) to the
    // end of the log hold, by category and direction. -1 when the log is
    // closed, ends before that slot, or those records cannot be read as
    // the appender writes them.
    int loggedSince(uint32_t fromSlot, TrafficTotals& logged) const;

    // A due reset request's wipe, before the log is opened: deletes the
    // summary cache with the daemon's state, the log and the set-aside
    // copies of damaged logs, which hold recorded usage too.
    static void wipeRecordedUsage();

    // A due reset request's seeding of the open log: appends each non-zero
    // figure, in the order given, as a record at `epoch`, makes `epoch` the
    // log's epoch and writes the header to the disk. -1 when a write failed.
    int seedLog(int32_t epoch, std::initializer_list<LogSeed> seeds);

    // Where the records of the current boot begin: the daemon knows it from
    // its first start in the boot on, and keeps it in the summary cache.
    // BOOT_SLOT_UNKNOWN until set.
    void setBootFirstSlot(uint32_t slot) { firstSlotOfBoot = slot; }
    uint32_t bootFirstSlot() const { return firstSlotOfBoot; }

    bool isOpen() const { return logFile != nullptr; }
    // openUsageLog made the file anew: nothing in it is older than this run.
    bool createdAnew() const { return logCreated; }
    const UsageLogHeader& header() const { return logHeader; }
    // Set by openUsageLog when the stored entryCount disagreed with the
    // file: the last run that appended did not shut down, so the summary
    // cache (written only at shutdown) predates usage already in the log.
    bool countRepaired() const { return logCountRepaired; }

private:
    friend struct UsageLogTestAccess;     // tests that build damaged states
    friend struct UsageLogRebuildAccess;  // the rebuild reads the open descriptor

    // What stands at the log's name before it is opened: nothing, a file of
    // the daemon's own, or one that is not (isOwnLogFile) or is no regular
    // file.
    enum class StoredLog { none, own, foreign };

    void startNewHeader();
    size_t readStoredHeader(StoredLog& found);
    int createLog();
    void closeLogStream();
    off_t logSize() const;
    bool linkedOnDisk() const;
    void reserveAhead();

    FILE* logFile = nullptr;
    UsageLogHeader logHeader{};
    bool logCountRepaired = false;
    bool logCreated = false;
    uint32_t firstSlotOfBoot = BOOT_SLOT_UNKNOWN;
    // The data folder as it stood when the log was opened, for making it
    // again once it was removed.
    DataFolderLook folderLook;
    bool folderLookKnown = false;
    // The open log was found removed and is closed until one stands again.
    bool logRemoved = false;
    // The file's disk space is reserved up to this offset.
    int64_t reservedEnd = 0;
};
