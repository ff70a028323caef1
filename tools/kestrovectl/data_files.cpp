#include "data_files.h"
#include "common/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "common/descriptor.h"
#include "platform/platform.h"
#include "summary_format.h"
#include "text_format.h"
#include "usage_log_file.h"
#include "usagelog/log_records.h"

namespace {

// A summary cache is one 400-byte record: a file this large is something else.
constexpr size_t CACHE_SIZE_CAP = size_t{1} << 20;

constexpr const char* CATEGORY_NAMES[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};
// The record's own words, as the summary's JSON names them.
constexpr const char* CATEGORY_KEYS[CATEGORY_COUNT] = {"wifi", "gprs", "hotspot"};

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
    return category < CATEGORY_COUNT ? CATEGORY_NAMES[category] : formatText("category %" PRIu32, category);
}

bool reservedClear(const UsageLogHeader& header) {
    return std::all_of(std::begin(header.reserved), std::end(header.reserved), [](uint8_t b) { return b == 0; });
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
    const std::string tooLarge = formatText("%s is larger than %zu bytes, more than such a file ever holds",
                                        path.c_str(), cap);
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

bool readFileStart(const std::string& path, size_t length, std::vector<uint8_t>& bytes, uint64_t& fileSize,
                   std::string& error) {
    bytes.assign(length, 0);
    struct stat status;
    const Descriptor file(openRegularFile(path, status, error));
    if (file.get() < 0)
        return false;
    fileSize = static_cast<uint64_t>(status.st_size);
    const ssize_t got = readUpTo(file.get(), bytes.data(), length, path, error);
    if (got < 0)
        return false;
    bytes.resize(static_cast<size_t>(got));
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
    size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd_, into + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = path_ + " became shorter while it was read";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool OutputStream::flush() {
    if (file_ == nullptr)
        return !failed_;
    if (!failed_ && !text_.empty())
        failed_ = std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size() || std::fflush(file_) != 0;
    text_.clear();
    return !failed_;
}

namespace {

// The local time of the last record, kept: the records of one sample
// share their time, and the calendar costs more than the rest of a line.
class TimeText {
public:
    explicit TimeText(std::string (*convert)(int32_t)) : convert_(convert) {}
    const std::string& of(int32_t time) {
        if (!known_ || time != time_) {
            text_ = convert_(time);
            time_ = time;
            known_ = true;
        }
        return text_;
    }

private:
    std::string (*convert_)(int32_t);
    bool known_ = false;
    int32_t time_ = 0;
    std::string text_;
};

// What the whole log comes to: the totals a rebuild's allTime would hold,
// and where a rebuild stops.
class LogTotals {
public:
    void add(const LogRecord& record) {
        ++records_;
        if (record.category >= CATEGORY_COUNT)
            return;
        receivedOf(totals_, static_cast<int>(record.category)) += record.in;
        sentOf(totals_, static_cast<int>(record.category)) += record.out;
    }
    void note(const LogDamage& damage) {
        if (damage.stopsRebuild && !stopped_) {
            stopped_ = true;
            stopSlot_ = damage.slot;
            stopText_ = damage.text;
        }
    }
    const TrafficTotals& totals() const { return totals_; }
    bool stopped() const { return stopped_; }
    size_t stopSlot() const { return stopSlot_; }

    // Why a rebuild from the log fails, empty when it succeeds.
    std::string failure(const LogLayout& layout) const {
        if (stopped_)
            return stopText_;
        if (layout.countedSlots == 0)
            return "the log holds no entries";
        return {};
    }

    std::string line(const LogLayout& layout) const {
        if (stopped_)
            return formatText("fails at slot %zu", stopSlot_);
        if (layout.countedSlots == 0)
            return "fails: the log holds no entries";
        return formatText("counts %zu record%s", records_, records_ == 1 ? "" : "s");
    }

private:
    TrafficTotals totals_{};
    size_t records_ = 0;
    bool stopped_ = false;
    size_t stopSlot_ = 0;
    std::string stopText_;
};

// Formatted text put out, formatted once into a buffer that holds any
// usual line: millions of lines make the second pass of formatText() count.
void putFormatted(OutputStream& out, const char* pattern, auto... values) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, pattern, values...);
    if (length >= 0 && static_cast<size_t>(length) < sizeof line)
        out.put(std::string_view(line, static_cast<size_t>(length)));
    else
        out.put(formatText(pattern, values...));
}

// `field` padded with spaces to `width`, on the left when `right` aligns it.
void appendPadded(std::string& line, std::string_view field, size_t width, bool right) {
    const size_t padding = field.size() < width ? width - field.size() : 0;
    if (right)
        line.append(padding, ' ');
    line.append(field);
    if (!right)
        line.append(padding, ' ');
}

// A line a record or damage each, written out as the log is decoded.
class TextLog : public LogSink {
public:
    TextLog(OutputStream& out, const ToolOptions& options) : out_(out), options_(options) {}

    // "%6zu  %s  %-8s  in %-10s  out %s%s\n", put together without printf.
    void record(const LogRecord& record) override {
        totals_.add(record);
        char number[24];
        char size[SIZE_TEXT_CAPACITY];
        line_.clear();
        const auto slot = std::to_chars(number, number + sizeof number, record.slot).ptr;
        appendPadded(line_, std::string_view(number, static_cast<size_t>(slot - number)), 6, true);
        line_.append("  ").append(times_.of(record.time)).append("  ");
        if (record.category < CATEGORY_COUNT)
            appendPadded(line_, CATEGORY_NAMES[record.category], 8, false);
        else
            appendPadded(line_, categoryName(record.category), 8, false);
        line_.append("  in ");
        appendPadded(line_, sizeText(record.in, options_.bytes, size), 10, false);
        line_.append("  out ").append(sizeText(record.out, options_.bytes, size));
        line_.append(record.pair ? "  (pair)\n" : "\n");
        out_.put(line_);
    }
    void damage(const LogDamage& damage) override {
        totals_.note(damage);
        putFormatted(out_, "%6zu  ! %s\n", damage.slot, damage.text.c_str());
    }
    bool keepGoing() const override { return !out_.failed(); }
    const LogTotals& totals() const { return totals_; }

private:
    OutputStream& out_;
    const ToolOptions& options_;
    LogTotals totals_;
    TimeText times_{localTimeText};
    std::string line_;
};

bool writeLogText(const std::string& path, UsageLogReader& reader, const ToolOptions& options, OutputStream& out,
                  std::string& error) {
    const LogLayout& layout = reader.layout();
    const UsageLogHeader& header = layout.header;
    out.put("usage log      " + path + "\n");
    out.put("file size      " + formatSize(layout.fileSize, options) + "\n");
    out.put(formatText("header size    %" PRIu32 "\n", header.headerSize));
    out.put(formatText("version        %" PRIu32 "\n", header.version));
    out.put(formatText("entry count    %" PRIu32 "\n", header.entryCount));
    out.put("epoch          " + localTimeText(header.epoch) + "\n");
    out.put(std::string("reserved       ") + (reservedClear(header) ? "all zero" : "not all zero") + "\n");
    out.put(formatText("whole slots    %zu\n", layout.wholeSlots));
    if (layout.countRepaired)
        out.put(formatText("counted slots  %" PRIu32 " (the daemon brings the entry count into line with the file)\n",
                       layout.countedSlots));
    out.put("\n");

    TextLog text(out, options);
    if (!reader.decode(text, error))
        return false;

    const TrafficTotals& totals = text.totals().totals();
    out.put("\ntotals\n");
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        out.put(formatText("  %-8s  in %-10s  out %s\n", CATEGORY_NAMES[category],
                       formatSize(totals.*COUNTERS[2 * category], options).c_str(),
                       formatSize(totals.*COUNTERS[2 * category + 1], options).c_str()));
    out.put("rebuild        " + text.totals().line(layout) + "\n");
    return true;
}

// The first reading of the log for its JSON: everything but the records,
// which the object lists after the damage and the rebuild's outcome.
class JsonOutline : public LogSink {
public:
    void record(const LogRecord& record) override { totals_.add(record); }
    void damage(const LogDamage& entry) override {
        totals_.note(entry);
        if (damage_.size() < USAGE_LOG_JSON_DAMAGE)
            damage_.push_back({{"slot", entry.slot}, {"stopsRebuild", entry.stopsRebuild}, {"text", entry.text}});
        else
            ++notListed_;
    }
    const LogTotals& totals() const { return totals_; }
    const nlohmann::json& damageList() const { return damage_; }
    size_t notListed() const { return notListed_; }

private:
    LogTotals totals_;
    nlohmann::json damage_ = nlohmann::json::array();
    size_t notListed_ = 0;
};

void putNumber(std::string& text, auto value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

// A JSON string as nlohmann writes it; the usual text needs no escapes.
void putString(std::string& text, const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain)
        text.append("\"").append(value).append("\"");
    else
        text.append(nlohmann::json(value).dump());
}

// The records of the JSON, each an object laid out as nlohmann's dump(2)
// lays it out two levels down, its keys in the same (sorted) order.
class JsonRecords : public LogSink {
public:
    explicit JsonRecords(OutputStream& out) : out_(out) {}

    void record(const LogRecord& record) override {
        line_.assign(any_ ? ",\n    {\n" : "\n    {\n");
        any_ = true;
        line_.append("      \"category\": ");
        if (record.category < CATEGORY_COUNT)
            putString(line_, CATEGORY_KEYS[record.category]);
        else
            line_.append("null");
        line_.append(",\n      \"categoryCode\": ");
        putNumber(line_, record.category);
        line_.append(",\n      \"in\": ");
        putNumber(line_, record.in);
        line_.append(",\n      \"out\": ");
        putNumber(line_, record.out);
        line_.append(record.pair ? ",\n      \"pair\": true" : ",\n      \"pair\": false");
        line_.append(",\n      \"slot\": ");
        putNumber(line_, record.slot);
        line_.append(",\n      \"time\": {\n        \"epoch\": ");
        putNumber(line_, record.time);
        line_.append(",\n        \"local\": ");
        putString(line_, times_.of(record.time));
        line_.append("\n      }\n    }");
        out_.put(line_);
    }
    void damage(const LogDamage&) override {}
    bool keepGoing() const override { return !out_.failed(); }
    bool any() const { return any_; }

private:
    OutputStream& out_;
    std::string line_;
    bool any_ = false;
    TimeText times_{localIsoTime};
};

// The JSON object, read twice: once for what stands before the records
// (its keys are sorted), then for the records, written out one by one.
bool writeLogJson(const std::string& path, UsageLogReader& reader, OutputStream& out, std::string& error) {
    static const std::string RECORDS_MARK = "@records@";
    JsonOutline outline;
    if (!reader.decode(outline, error))
        return false;
    const LogLayout& layout = reader.layout();
    const UsageLogHeader& header = layout.header;
    const LogTotals& totals = outline.totals();
    const std::string failure = totals.failure(layout);
    nlohmann::json document = {
        {"path", path},
        {"fileSize", layout.fileSize},
        {"header",
         {{"headerSize", header.headerSize},
          {"version", header.version},
          {"entryCount", header.entryCount},
          {"epoch", timeJson(header.epoch)},
          {"reservedZero", reservedClear(header)}}},
        {"headerAccepted", layout.headerAccepted},
        {"wholeSlots", layout.wholeSlots},
        {"countedSlots", layout.countedSlots},
        {"countRepaired", layout.countRepaired},
        {"strayBytes", layout.strayBytes},
        {"records", RECORDS_MARK},
        {"damage", outline.damageList()},
        {"totals", totalsJson(totals.totals())},
        {"rebuild",
         {{"succeeds", failure.empty()},
          {"failsAtSlot", totals.stopped() ? nlohmann::json(totals.stopSlot()) : nlohmann::json(nullptr)},
          {"reason", failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure)}}},
    };
    // A log of more damage than anyone reads lists its first entries and
    // says how many more there are.
    if (outline.notListed() != 0)
        document["damageNotListed"] = outline.notListed();

    const std::string whole = document.dump(2) + "\n";
    const std::string mark = "\n  \"records\": \"" + RECORDS_MARK + "\"";
    const size_t at = whole.find(mark);
    const size_t rest = at + mark.size();
    out.put(std::string_view(whole).substr(0, at));
    out.put("\n  \"records\": [");
    JsonRecords records(out);
    if (!reader.decode(records, error))
        return false;
    out.put(records.any() ? "\n  ]" : "]");
    out.put(std::string_view(whole).substr(rest));
    return true;
}

}  // namespace

bool writeUsageLog(const std::string& path, bool json, const ToolOptions& options, OutputStream& out,
                   std::string& error) {
    UsageLogReader reader;
    if (!reader.open(path, error))
        return false;
    return json ? writeLogJson(path, reader, out, error) : writeLogText(path, reader, options, out, error);
}

int showUsageLog(const std::string& path, bool json, const ToolOptions& options) {
    const std::string file = path.empty() ? defaultUsageLogPath() : path;
    OutputStream out(stdout);
    std::string error;
    const bool written = writeUsageLog(file, json, options, out, error);
    out.flush();
    return written ? EXIT_OK : fail(error);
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
        error = formatText("%s is not a summary cache: record size %" PRIu32 ", version %" PRIu32
                       " (a summary cache has %" PRIu32 " and %" PRIu32 ")",
                       path.c_str(), record.recordSize, record.version, SUMMARY_RECORD_SIZE, SUMMARY_VERSION);
        return false;
    }
    if (bytes.size() < sizeof record)
        cache.rejections.push_back(formatText("the file holds %zu bytes, not a whole %zu-byte record", bytes.size(),
                                          sizeof record));
    if (record.recordSize != SUMMARY_RECORD_SIZE)
        cache.rejections.push_back(formatText("record size %" PRIu32 ", not %" PRIu32, record.recordSize,
                                          SUMMARY_RECORD_SIZE));
    if (record.version != SUMMARY_VERSION)
        cache.rejections.push_back(formatText("version %" PRIu32 ", not %" PRIu32, record.version, SUMMARY_VERSION));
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
            cache.rejections.push_back(formatText("the usage log beside it (%s) counts %" PRIu32 " slots and holds %" PRIu64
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
