#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "summary_format.h"
#include "usage_log_file.h"
#include "usagelog/usage_log.h"

namespace {

// A summary cache is one 400-byte record: a file this large is something else.
constexpr size_t CACHE_SIZE_CAP = size_t{1} << 20;

constexpr const char* CATEGORY_NAMES[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};
// The record's own words, as the summary's JSON names them.
constexpr const char* CATEGORY_KEYS[CATEGORY_COUNT] = {"wifi", "gprs", "hotspot"};

// Formatted text of any length: the lines name paths.
std::string format(const char* pattern, auto... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "kestrovectl: %s\n", message.c_str());
    return EXIT_FAILED;
}

// The name of a file directly in the data folder, or empty for any other path.
std::string nameInDataFolder(const std::string& path) {
    const std::string folder = platform::hostPath(DATA_FOLDER);
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return {};
    const std::string name = path.substr(folder.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

// Opens without waiting for a writer or a device: the kind of file is
// checked once it is open.
int openWithoutBlocking(const std::string& path, std::string& error) {
    const std::string name = nameInDataFolder(path);
    int fd;
    if (!name.empty()) {
        const Descriptor folder(openDataFolder(false));
        if (folder.get() < 0) {
            error = "cannot open the data folder " + platform::hostPath(DATA_FOLDER) + ": " + std::strerror(errno);
            return -1;
        }
        fd = openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    } else {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0)
        return fd;
    if (errno == ELOOP && !name.empty())
        error = path + " is a symbolic link: the data folder's files are never read through one";
    else
        error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
}

const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string categoryName(uint32_t category) {
    return category < CATEGORY_COUNT ? CATEGORY_NAMES[category] : format("category %" PRIu32, category);
}

bool reservedClear(const UsageLogHeader& header) {
    return std::all_of(std::begin(header.reserved), std::end(header.reserved), [](uint8_t b) { return b == 0; });
}

// Totals of the records in their categories, as a rebuild's allTime holds them.
TrafficTotals recordTotals(const DecodedLog& log) {
    TrafficTotals totals{};
    for (const LogRecord& record : log.records) {
        if (record.category >= CATEGORY_COUNT)
            continue;
        receivedOf(totals, static_cast<int>(record.category)) += record.in;
        sentOf(totals, static_cast<int>(record.category)) += record.out;
    }
    return totals;
}

// Why a rebuild from the log fails, empty when it succeeds.
std::string rebuildFailure(const DecodedLog& log) {
    if (const LogDamage* stop = firstStop(log))
        return stop->text;
    if (log.countedSlots == 0)
        return "the log holds no entries";
    return {};
}

std::string rebuildLine(const DecodedLog& log) {
    if (const LogDamage* stop = firstStop(log))
        return format("fails at slot %zu", stop->slot);
    if (log.countedSlots == 0)
        return "fails: the log holds no entries";
    return format("counts %zu record%s", log.records.size(), log.records.size() == 1 ? "" : "s");
}

nlohmann::json timeJson(int32_t time) {
    return {{"epoch", time}, {"local", localIsoTime(time)}};
}

nlohmann::json totalsJson(const TrafficTotals& totals) {
    nlohmann::json object = nlohmann::json::object();
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        object[std::string(CATEGORY_KEYS[category]) + "In"] = totals.*COUNTERS[2 * category];
        object[std::string(CATEGORY_KEYS[category]) + "Out"] = totals.*COUNTERS[2 * category + 1];
    }
    return object;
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

// One read, going on after an interruption; -1 with `error` set.
ssize_t readSome(int fd, uint8_t* into, size_t size, const std::string& path, std::string& error) {
    for (;;) {
        const ssize_t n = read(fd, into, size);
        if (n >= 0 || errno != EINTR) {
            if (n < 0)
                error = "cannot read " + path + ": " + std::strerror(errno);
            return n;
        }
    }
}

// The usage log beside a cache at `cachePath`.
std::string logBeside(const std::string& cachePath) {
    const size_t slash = cachePath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : cachePath.substr(0, slash);
    return folder + "/" + USAGE_LOG_NAME;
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
    const std::string tooLarge = format("%s is larger than %zu bytes, more than such a file ever holds",
                                        path.c_str(), cap);
    if (static_cast<uint64_t>(status.st_size) > cap) {
        error = tooLarge;
        return false;
    }
    bytes.resize(static_cast<size_t>(status.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > cap) {
                error = tooLarge;
                return false;
            }
            bytes.resize(std::min(cap + 1, got * 2));
        }
        const ssize_t n = readSome(file.get(), bytes.data() + got, bytes.size() - got, path, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

bool readFileStart(const std::string& path, size_t length, std::vector<uint8_t>& bytes, uint64_t& fileSize,
                   std::string& error) {
    bytes.assign(length, 0);
    struct stat status;
    const Descriptor file(openRegularFile(path, status, error));
    if (file.get() < 0)
        return false;
    fileSize = static_cast<uint64_t>(status.st_size);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = readSome(file.get(), bytes.data() + got, length - got, path, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return true;
}

std::string formatUsageLog(const std::string& path, const DecodedLog& log, const ToolOptions& options) {
    const UsageLogHeader& header = log.header;
    std::string out;
    out += "usage log      " + path + "\n";
    out += "file size      " + formatSize(log.fileSize, options) + "\n";
    out += format("header size    %" PRIu32 "\n", header.headerSize);
    out += format("version        %" PRIu32 "\n", header.version);
    out += format("entry count    %" PRIu32 "\n", header.entryCount);
    out += "epoch          " + localTimeText(header.epoch) + "\n";
    out += std::string("reserved       ") + (reservedClear(header) ? "all zero" : "not all zero") + "\n";
    out += format("whole slots    %zu\n", log.wholeSlots);
    if (log.countRepaired)
        out += format("counted slots  %" PRIu32 " (the daemon brings the entry count into line with the file)\n",
                      log.countedSlots);
    out += "\n";

    // Records and damage in slot order; a damage line follows the record
    // that begins at its slot.
    auto damage = log.damage.begin();
    const auto damageLine = [&out](const LogDamage& entry) {
        out += format("%6zu  ! %s\n", entry.slot, entry.text.c_str());
    };
    for (const LogRecord& record : log.records) {
        for (; damage != log.damage.end() && damage->slot < record.slot; ++damage)
            damageLine(*damage);
        out += format("%6zu  %s  %-8s  in %-10s  out %s%s\n", record.slot, localTimeText(record.time).c_str(),
                      categoryName(record.category).c_str(), formatSize(record.in, options).c_str(),
                      formatSize(record.out, options).c_str(), record.pair ? "  (pair)" : "");
        for (; damage != log.damage.end() && damage->slot == record.slot; ++damage)
            damageLine(*damage);
    }
    for (; damage != log.damage.end(); ++damage)
        damageLine(*damage);

    const TrafficTotals totals = recordTotals(log);
    out += "\ntotals\n";
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        out += format("  %-8s  in %-10s  out %s\n", CATEGORY_NAMES[category],
                      formatSize(totals.*COUNTERS[2 * category], options).c_str(),
                      formatSize(totals.*COUNTERS[2 * category + 1], options).c_str());
    out += "rebuild        " + rebuildLine(log) + "\n";
    return out;
}

nlohmann::json usageLogJson(const std::string& path, const DecodedLog& log) {
    const UsageLogHeader& header = log.header;
    nlohmann::json records = nlohmann::json::array();
    for (const LogRecord& record : log.records) {
        records.push_back({
            {"slot", record.slot},
            {"time", timeJson(record.time)},
            {"category", record.category < CATEGORY_COUNT ? nlohmann::json(CATEGORY_KEYS[record.category])
                                                           : nlohmann::json(nullptr)},
            {"categoryCode", record.category},
            {"in", record.in},
            {"out", record.out},
            {"pair", record.pair},
        });
    }
    nlohmann::json damage = nlohmann::json::array();
    for (const LogDamage& entry : log.damage)
        damage.push_back({{"slot", entry.slot}, {"stopsRebuild", entry.stopsRebuild}, {"text", entry.text}});
    const LogDamage* stop = firstStop(log);
    const std::string failure = rebuildFailure(log);
    return {
        {"path", path},
        {"fileSize", log.fileSize},
        {"header",
         {{"headerSize", header.headerSize},
          {"version", header.version},
          {"entryCount", header.entryCount},
          {"epoch", timeJson(header.epoch)},
          {"reservedZero", reservedClear(header)}}},
        {"headerAccepted", log.headerAccepted},
        {"wholeSlots", log.wholeSlots},
        {"countedSlots", log.countedSlots},
        {"countRepaired", log.countRepaired},
        {"strayBytes", log.strayBytes},
        {"records", records},
        {"damage", damage},
        {"totals", totalsJson(recordTotals(log))},
        {"rebuild",
         {{"succeeds", failure.empty()},
          {"failsAtSlot", stop != nullptr ? nlohmann::json(stop->slot) : nlohmann::json(nullptr)},
          {"reason", failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure)}}},
    };
}

int showUsageLog(const std::string& path, bool json, const ToolOptions& options) {
    const std::string file = path.empty() ? defaultUsageLogPath() : path;
    DecodedLog log;
    std::string error;
    if (!readUsageLogFile(file, log, error))
        return fail(error);
    const std::string text = json ? usageLogJson(file, log).dump(2) + "\n" : formatUsageLog(file, log, options);
    std::fputs(text.c_str(), stdout);
    return EXIT_OK;
}

bool readSummaryCache(const std::string& path, SummaryCacheFile& cache, std::string& error) {
    cache = SummaryCacheFile{};
    std::vector<uint8_t> bytes;
    if (!readRegularFile(path, CACHE_SIZE_CAP, bytes, error))
        return false;
    // Read as start-up reads it: the first 400 bytes, the rest of a short
    // file left zero.
    cache.fileSize = bytes.size();
    std::memcpy(&cache.record, bytes.data(), std::min(bytes.size(), sizeof cache.record));
    const UsageSummary& record = cache.record;
    if (record.recordSize != SUMMARY_RECORD_SIZE && record.version != SUMMARY_VERSION) {
        error = format("%s is not a summary cache: record size %" PRIu32 ", version %" PRIu32
                       " (a summary cache has %" PRIu32 " and %" PRIu32 ")",
                       path.c_str(), record.recordSize, record.version, SUMMARY_RECORD_SIZE, SUMMARY_VERSION);
        return false;
    }
    if (bytes.size() < sizeof record)
        cache.rejections.push_back(format("the file holds %zu bytes, not a whole %zu-byte record", bytes.size(),
                                          sizeof record));
    if (record.recordSize != SUMMARY_RECORD_SIZE)
        cache.rejections.push_back(format("record size %" PRIu32 ", not %" PRIu32, record.recordSize,
                                          SUMMARY_RECORD_SIZE));
    if (record.version != SUMMARY_VERSION)
        cache.rejections.push_back(format("version %" PRIu32 ", not %" PRIu32, record.version, SUMMARY_VERSION));
    // A log whose count start-up must repair was appended to by a run that
    // never saved its summary: the daemon does not trust the cache then.
    // Its header and length tell: the log itself may be large.
    const std::string logPath = logBeside(path);
    std::vector<uint8_t> start;
    uint64_t logSize = 0;
    std::string logError;
    if (readFileStart(logPath, LOG_HEADER_SIZE, start, logSize, logError) && start.size() == LOG_HEADER_SIZE &&
        logSize >= LOG_HEADER_SIZE) {
        UsageLogHeader header;
        std::memcpy(&header, start.data(), sizeof header);
        const uint64_t wholeSlots = (logSize - LOG_HEADER_SIZE) / LOG_SLOT_SIZE;
        const bool kept = header.headerSize == LOG_HEADER_SIZE && header.version == LOG_VERSION;
        if (kept && wholeSlots != header.entryCount)
            cache.rejections.push_back(format("the usage log beside it (%s) counts %" PRIu32 " slots and holds %" PRIu64
                                              ": the run that last appended to it never saved this cache",
                                              logPath.c_str(), header.entryCount, wholeSlots));
    }
    cache.accepted = cache.rejections.empty();
    return true;
}

int showSummaryCache(const std::string& path, bool json, const ToolOptions& options) {
    const std::string file = path.empty() ? dataFolderPath(SUMMARY_CACHE_NAME) : path;
    SummaryCacheFile cache;
    std::string error;
    if (!readSummaryCache(file, cache, error))
        return fail(error);
    std::string text;
    if (json) {
        const nlohmann::json object = {
            {"path", file},
            {"fileSize", cache.fileSize},
            {"accepted", cache.accepted},
            {"rejectedFor", cache.rejections},
            {"record", summaryJson(cache.record)},
        };
        text = object.dump(2) + "\n";
    } else {
        text = "summary cache  " + file + "\n";
        text += "file size      " + formatSize(cache.fileSize, options) + "\n";
        if (cache.accepted) {
            text += "accepted       yes: the daemon starts from this record\n";
        } else {
            text += "accepted       no: the daemon rebuilds the summary from the usage log instead\n";
            for (const std::string& reason : cache.rejections)
                text += "               " + reason + "\n";
        }
        text += "\n" + formatSummaryFull(cache.record, options);
    }
    std::fputs(text.c_str(), stdout);
    return EXIT_OK;
}
