#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "common/data_folder.h"
#include "output_format.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "usagelog/log_reader.h"

namespace {

// A summary cache is one 400-byte record: a file this large is something else.
constexpr size_t CACHE_SIZE_CAP = size_t{1} << 20;

// The name of a file directly in the data folder, or empty for any other path.
std::string nameInDataFolder(const std::string& path) {
    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return {};
    const std::string name = path.substr(folder.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

// What a user denied the data folder is told, as status tells one denied
// the control socket; nothing for any other failure.
std::string groupHint(int error) {
    if (error != EACCES && error != EPERM)
        return {};
    return "; the package lets the members of the group kestrove read the data folder (sudo adduser $USER "
           "kestrove, then log in again)";
}

// Opens without waiting for a writer or a device: the kind of file is
// checked once it is open.
int openWithoutBlocking(const std::string& path, std::string& error) {
    const std::string name = nameInDataFolder(path);
    int fd;
    if (!name.empty()) {
        const Descriptor folder(openDataFolder(false));
        if (folder.get() < 0) {
            const int failure = errno;
            error = "cannot open the data folder " + platform::hostPath(DATA_FOLDER) + ": " + std::strerror(failure) +
                    groupHint(failure);
            return -1;
        }
        fd = openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    } else {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0)
        return fd;
    const int failure = errno;
    if (failure == ELOOP && !name.empty())
        error = path + " is a symbolic link: the data folder's files are never read through one";
    else
        error = "cannot open " + path + ": " + std::strerror(failure) + (name.empty() ? "" : groupHint(failure));
    return -1;
}

// Opens `path` as a regular file without blocking (see readRegularFile)
// and learns its status; -1 with `error` set.
int openRegularFile(const std::string& path, struct stat& status, std::string& error) {
    Descriptor file(openWithoutBlocking(path, error));
    if (file.get() < 0)
        return -1;
    if (fstat(file.get(), &status) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is " + kindOfFile(status.st_mode) + ", not a regular file";
        return -1;
    }
    return file.release();
}

// Reads until `size` bytes are in or the file ends, going on after an
// interruption; the bytes read, or -1 with `error` set.
ssize_t readUpTo(int fd, uint8_t* into, size_t size, const std::string& path, std::string& error) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The file `name` of the data folder beside a cache at `cachePath`.
std::string fileBeside(const std::string& cachePath, const char* name) {
    const size_t slash = cachePath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : cachePath.substr(0, slash);
    return folder + "/" + name;
}

// The usage log beside a cache at `cachePath`.
std::string logBeside(const std::string& cachePath) {
    return fileBeside(cachePath, USAGE_LOG_NAME);
}

// The daemon's state beside a cache at `cachePath`; empty where there is
// none that can be read (the judge then finds no state for the record).
std::vector<uint8_t> stateBeside(const std::string& cachePath) {
    constexpr size_t STATE_SIZE_CAP = sizeof(StateFileHeader) + sizeof(SavedState);
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (!readRegularFile(fileBeside(cachePath, DAEMON_STATE_NAME), STATE_SIZE_CAP, bytes, ignored))
        bytes.clear();
    return bytes;
}

// A line for each reason the judge gives.
std::string refusalText(CacheRefusal refusal, const SavedCache& saved, const LogFacts& log,
                        const std::string& logPath) {
    switch (refusal) {
    case CacheRefusal::shortFile:
        return formatText("the file holds %zu bytes, not a whole %zu-byte record", saved.fileSize, sizeof saved.record);
    case CacheRefusal::recordSize:
        return formatText("record size %" PRIu32 ", not %" PRIu32, saved.record.recordSize, SUMMARY_RECORD_SIZE);
    case CacheRefusal::version:
        return formatText("version %" PRIu32 ", not %" PRIu32, saved.record.version, SUMMARY_VERSION);
    case CacheRefusal::logRepaired:
        return formatText("the usage log beside it (%s) has %" PRIu64 " entries where its header counts %" PRIu32
                          ": the daemon that last wrote to it never saved this cache",
                          logPath.c_str(), log.wholeSlots, log.entryCount);
    case CacheRefusal::logGrewSince:
        return formatText("the usage log beside it (%s) counts %" PRIu32 " entries, more than the %" PRIu32
                          " this cache has seen: a later save of it failed",
                          logPath.c_str(), log.entryCount, saved.state.logEntryCount);
    }
    return {};
}

}  // namespace

std::string dataFolderPath(const char* name) {
    return platform::hostPath(DATA_FOLDER) + "/" + name;
}

bool readRegularFile(const std::string& path, size_t cap, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    struct stat status;
    const Descriptor file(openRegularFile(path, status, error));
    if (file.get() < 0)
        return false;
    // The file may still grow while it is read: the cap holds for what is read.
    const std::string tooLarge =
        formatText("%s is larger than %zu bytes, more than such a file ever holds", path.c_str(), cap);
    if (static_cast<uint64_t>(status.st_size) > cap) {
        error = tooLarge;
        return false;
    }
    bytes.resize(static_cast<size_t>(status.st_size) + 1);
    size_t got = 0;
    for (;;) {
        const ssize_t n = readUpTo(file.get(), bytes.data() + got, bytes.size() - got, path, error);
        if (n < 0)
            return false;
        got += static_cast<size_t>(n);
        if (got < bytes.size())
            break;  // the end of the file
        if (got > cap) {
            error = tooLarge;
            return false;
        }
        bytes.resize(std::min(cap + 1, got * 2));
    }
    bytes.resize(got);
    return true;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        close(fd_);
}

bool RegularFile::open(const std::string& path, std::string& error) {
    if (fd_ >= 0)
        close(fd_);
    struct stat status;
    fd_ = openRegularFile(path, status, error);
    if (fd_ < 0)
        return false;
    size_ = static_cast<uint64_t>(status.st_size);
    path_ = path;
    return true;
}

bool RegularFile::readAt(uint64_t offset, uint8_t* into, size_t length, std::string& error) const {
    const int failure = readAllAt(fd_, offset, into, length);
    if (failure > 0)
        error = "cannot read " + path_ + ": " + std::strerror(failure);
    else if (failure < 0)
        error = path_ + " became shorter while it was read";
    return failure == 0;
}

bool readSummaryCache(const std::string& path, SummaryCacheFile& cache, std::string& error) {
    cache = SummaryCacheFile{};
    std::vector<uint8_t> bytes;
    if (!readRegularFile(path, CACHE_SIZE_CAP, bytes, error))
        return false;
    cache.saved = decodeSavedCache(bytes, stateBeside(path));
    const UsageSummary& record = cache.saved.record;
    if (record.recordSize != SUMMARY_RECORD_SIZE && record.version != SUMMARY_VERSION) {
        error = formatText("%s is not a summary cache: record size %" PRIu32 ", version %" PRIu32
                           " (a summary cache has %" PRIu32 " and %" PRIu32 ")",
                           path.c_str(), record.recordSize, record.version, SUMMARY_RECORD_SIZE, SUMMARY_VERSION);
        return false;
    }
    // The log's facts for the judge. Its layout tells (readLogLayout: the
    // header and at most the last slot): the log itself may be large.
    const std::string logPath = logBeside(path);
    RegularFile logFile;
    LogLayout layout;
    std::string logError;
    LogFacts log;
    if (logFile.open(logPath, logError) && readLogLayout(logFile, layout, logError) && layout.headerAccepted) {
        log.known = true;
        log.entryCount = layout.header.entryCount;
        log.countRepaired = layout.countRepaired;
        log.wholeSlots = layout.wholeSlots;
    }
    for (const CacheRefusal refusal : judgeSummaryCache(cache.saved, log))
        cache.rejections.push_back(refusalText(refusal, cache.saved, log, logPath));
    cache.accepted = cache.rejections.empty();
    return true;
}

bool daemonRanThisBoot() {
    SummaryCacheFile cache;
    std::string error;
    if (!readSummaryCache(dataFolderPath(SUMMARY_CACHE_NAME), cache, error) || !cache.saved.stateRead())
        return false;
    const platform::BootId current = platform::systemBootId();
    return bootIdKnown(current) && cache.saved.state.bootId == current;
}
