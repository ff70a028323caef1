// The one way kestrovectl opens the files the daemon leaves in its data
// folder (and the files a user names in their place): a regular file only,
// never blocking on a FIFO or device, never through a symbolic link within
// the data folder. Also the summary cache and the daemon's state beside it,
// judged by the daemon's own judge (judgeSummaryCache). They only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "accounting/usage_summary.h"
#include "usagelog/log_reader.h"
#include "usagelog/summary_cache.h"

// The data folder's file `name` on this host (below the root --root chose).
std::string dataFolderPath(const char* name);

// Reads the whole regular file at `path` into `bytes`, at most `cap` bytes;
// a FIFO or device is refused without blocking. A file of the data folder
// (dataFolderPath) is never read through a symbolic link, at the folder or
// at its name; any other path is followed. False with `error` set (a line
// naming the path, without the "kestrovectl: " prefix).
bool readRegularFile(const std::string& path, size_t cap, std::vector<uint8_t>& bytes, std::string& error);

// A regular file opened as readRegularFile opens it, read at any offset:
// also the source the shared usage-log reader reads from.
class RegularFile : public LogSource {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // False with `error` set (as readRegularFile sets it).
    bool open(const std::string& path, std::string& error);
    // Its size when it was opened.
    uint64_t size() const override { return size_; }
    // Reads `length` bytes at `offset`, all of them: false with `error` set
    // when a read fails or the file ends before them.
    bool readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const override;
    // The path it was opened at.
    std::string name() const override { return path_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// A summary cache file read by decodeSavedCache and judged by
// judgeSummaryCache, the daemon's own reading and judge, with the state
// that belongs to its record (behind it, or in the state file beside it).
struct SummaryCacheFile {
    SavedCache saved;
    bool accepted = false;                // start-up would take it rather than rebuild
    std::vector<std::string> rejections;  // why not, a line each
};

// Whether the daemon has started in the current boot already, as the state
// of its cache in the data folder tells; false when no state tells.
bool daemonRanThisBoot();

// Reads the cache at `path` and the daemon's state beside it, and judges
// them by start-up's rules, which also look at the usage log beside them;
// the daemon's own-file rule is left out (see readSavedCache). False with
// `error` set when the cache cannot be read or is no summary cache at all
// (neither its size nor its version).
bool readSummaryCache(const std::string& path, SummaryCacheFile& cache, std::string& error);
