// Readers of the files the daemon leaves in its data folder: the usage log
// "00001.dat" and the summary cache "cache". They only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/usage_summary.h"
#include "tool_options.h"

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

// A regular file opened as readRegularFile opens it, read at any offset.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // False with `error` set (as readRegularFile sets it).
    bool open(const std::string& path, std::string& error);
    // Its size when it was opened.
    uint64_t size() const { return size_; }
    // Reads `length` bytes at `offset`, all of them: false with `error` set
    // when a read fails or the file ends before them.
    bool readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// Where long output goes: gathered in `text` and, when `file` is set,
// written out to it a block at a time, so that it never holds more than a
// block. Once a write fails (the reader went away) the rest is dropped.
class OutputStream {
public:
    explicit OutputStream(std::FILE* file = nullptr) : file_(file) {}
    ~OutputStream() { flush(); }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    void put(std::string_view text) {
        text_.append(text);
        if (file_ != nullptr && text_.size() >= BLOCK)
            flush();
    }
    // Writes out what is gathered; false once a write has failed.
    bool flush();
    bool failed() const { return failed_; }
    // What was put and not yet written out: all of it without a file.
    const std::string& text() const { return text_; }

private:
    static constexpr size_t BLOCK = 256 * 1024;
    std::FILE* file_;
    std::string text_;
    bool failed_ = false;
};

// The text of `kestrovectl log` for the log at `path`, written to `out` as
// the log is decoded: the header, a line per record with every damage line
// at its slot, the totals per category and whether a rebuild from it
// succeeds. With `json` the same as one JSON object, counts as exact
// integers, at most USAGE_LOG_JSON_DAMAGE damage entries listed and the rest
// counted in "damageNotListed" (a key only such a log has). False with
// `error` set when the log cannot be read (nothing written when it is no
// usage log at all, or cannot be opened).
bool writeUsageLog(const std::string& path, bool json, const ToolOptions& options, OutputStream& out,
                   std::string& error);

// The damage entries the JSON of a log lists; it counts the rest.
inline constexpr size_t USAGE_LOG_JSON_DAMAGE = 1000;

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
