// log [--json] [FILE]: the usage log decoded by the daemon's own reader
// (UsageLogReader, usagelog/log_reader.h), as text or one JSON object,
// written out while it is decoded.

#include "commands/log.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "commands/commands.h"
#include "common/data_folder.h"
#include "platform/platform.h"
#include "summary_format.h"
#include "usage_log_file.h"

namespace {

bool reservedClear(const UsageLogHeader& header) {
    return std::all_of(std::begin(header.reserved), std::end(header.reserved), [](uint8_t b) { return b == 0; });
}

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
            return formatText("fails at entry %zu", stopSlot_);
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

// A line a record or damage each, written out as the log is decoded.
class TextLog : public LogSink {
public:
    TextLog(OutputStream& out, const ToolOptions& options) : out_(out), units_(sizeUnits(options)) {}

    // "%6zu  %s  %-8s  in %-10s out %s%s\n", put together without printf: the
    // local time without its seconds since 1970 (the JSON has them), so that
    // the longest line fits 80 columns.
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
        appendPadded(line_, sizeText(record.in, units_, size), 10, false);
        line_.append(" out ").append(sizeText(record.out, units_, size));
        line_.append(record.pair ? " pair\n" : "\n");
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
    SizeUnits units_;
    LogTotals totals_;
    TimeText times_{localTimeAndZone};
    std::string line_;
};

// The records of a window, handed on to `inner`: those written at or after
// the window's time, less the first `skip` of them, and the damage from the
// first of them on. A log is mostly in the order of time but not wholly (a
// clock set back, usage that waited across a midnight and was written
// after it), so every record is looked at.
class WindowRecords : public LogSink {
public:
    WindowRecords(LogSink& inner, const LogWindow& window, size_t skip)
        : inner_(inner), window_(window), skip_(skip), shown_(!window.since) {}
    void record(const LogRecord& record) override {
        if (!inWindow(record))
            return;
        if (skip_ > 0) {
            --skip_;
            return;
        }
        shown_ = true;
        inner_.record(record);
    }
    void damage(const LogDamage& damage) override {
        if (shown_)
            inner_.damage(damage);
    }
    bool keepGoing() const override { return inner_.keepGoing(); }
    bool inWindow(const LogRecord& record) const { return !window_.since || record.time >= window_.sinceTime; }

private:
    LogSink& inner_;
    const LogWindow& window_;
    size_t skip_;
    bool shown_;
};

// How many records are written at or after the window's time.
class RecordsSince : public LogSink {
public:
    explicit RecordsSince(int32_t time) : time_(time) {}
    void record(const LogRecord& record) override { count += record.time >= time_ ? 1 : 0; }
    void damage(const LogDamage&) override {}
    size_t count = 0;

private:
    int32_t time_;
};

// Hands the window's records of the log to `sink`. The last records of the
// file are read from its end; the records since a time are counted first
// when only the last of them are wanted.
bool decodeWindow(UsageLogReader& reader, const LogWindow& window, LogSink& sink, std::string& error) {
    size_t start = 0;
    size_t skip = 0;
    if (!window.since && window.tail != 0 && !reader.lastRecordsStart(window.tail, 0, start, error))
        return false;
    if (window.since && window.tail != 0) {
        RecordsSince since(window.sinceTime);
        if (!reader.decode(since, error))
            return false;
        skip = since.count > window.tail ? since.count - window.tail : 0;
    }
    WindowRecords records(sink, window, skip);
    return reader.decode(records, error, start);
}

std::string windowText(const LogWindow& window) {
    std::string text;
    if (window.tail != 0)
        text = formatText("the last %zu record%s", window.tail, window.tail == 1 ? "" : "s");
    if (window.since)
        text += (text.empty() ? "the records" : "") + std::string(" from ") + localTimeText(window.sinceTime);
    return text;
}

bool writeLogText(const std::string& path, UsageLogReader& reader, const ToolOptions& options, OutputStream& out,
                  std::string& error, const LogWindow& window) {
    const LogLayout& layout = reader.layout();
    const UsageLogHeader& header = layout.header;
    out.put("usage log      " + path + "\n");
    out.put("file size      " + formatSize(layout.fileSize, options) + "\n");
    out.put(formatText("header size    %" PRIu32 "\n", header.headerSize));
    out.put(formatText("version        %" PRIu32 "\n", header.version));
    out.put(formatText("entry count    %" PRIu32 "\n", header.entryCount));
    out.put("epoch          " + localTimeText(header.epoch) + "\n");
    out.put(std::string("reserved       ") + (reservedClear(header) ? "all zero" : "not all zero") + "\n");
    out.put(formatText("in the file    %zu entries of %" PRIu32 " bytes\n", layout.wholeSlots, LOG_SLOT_SIZE));
    if (layout.countRepaired)
        out.put(formatText("entries read   %" PRIu32 " (the daemon brings the entry count into line with the file)\n",
                           layout.countedSlots));
    out.put("\n");

    if (!window.whole())
        out.put("shown          " + windowText(window) + "\n\n");
    TextLog text(out, options);
    if (!decodeWindow(reader, window, text, error))
        return false;

    const TrafficTotals& totals = text.totals().totals();
    if (!window.whole()) {
        out.put("\ntotals of these records\n");
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            out.put(formatText("  %-8s  received %-10s  sent %s\n", CATEGORY_NAMES[category],
                               formatSize(totals.*COUNTERS[2 * category], options).c_str(),
                               formatSize(totals.*COUNTERS[2 * category + 1], options).c_str()));
        return true;
    }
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
    const bool plain =
        std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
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
            putString(line_, RECORD_CATEGORY_NAMES[record.category]);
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
bool writeLogJson(const std::string& path, UsageLogReader& reader, OutputStream& out, std::string& error,
                  const LogWindow& window) {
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
    // A window lists only its records and says which they are.
    if (!window.whole())
        document["shown"] = {
            {"since", window.since ? timeJson(window.sinceTime) : nlohmann::json(nullptr)},
            {"tail", window.tail != 0 ? nlohmann::json(window.tail) : nlohmann::json(nullptr)},
        };
    const std::string whole = document.dump(2) + "\n";
    const std::string mark = "\n  \"records\": \"" + RECORDS_MARK + "\"";
    const size_t at = whole.find(mark);
    const size_t rest = at + mark.size();
    out.put(std::string_view(whole).substr(0, at));
    out.put("\n  \"records\": [");
    JsonRecords records(out);
    if (!decodeWindow(reader, window, records, error))
        return false;
    out.put(records.any() ? "\n  ]" : "]");
    out.put(std::string_view(whole).substr(rest));
    return true;
}

}  // namespace

bool writeUsageLog(const std::string& path, bool json, const ToolOptions& options, OutputStream& out,
                   std::string& error, const LogWindow& window) {
    UsageLogFile reader;
    if (!reader.open(path, error))
        return false;
    return json ? writeLogJson(path, reader, out, error, window)
                : writeLogText(path, reader, options, out, error, window);
}

int showUsageLog(const std::string& path, bool json, const ToolOptions& options, const LogWindow& window) {
    const std::string file = path.empty() ? defaultUsageLogPath() : path;
    OutputStream out(stdout);
    std::string error;
    const bool written = writeUsageLog(file, json, options, out, error, window);
    out.flush();
    return written ? EXIT_OK : fail(error);
}

bool readLocalDate(const std::string& text, int32_t& time) {
    // Digits where the pattern has 9, the rest as it stands.
    static constexpr std::string_view PATTERN = "9999-99-99T99:99";
    if (text.size() != 10 && text.size() != 16)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (PATTERN[i] == '9' ? !digit : text[i] != PATTERN[i])
            return false;
    }
    const auto number = [&text](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = text.size() == 16 ? number(11, 2) : 0;
    const int minute = text.size() == 16 ? number(14, 2) : 0;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_isdst = -1;
    const int32_t normalised = platform::normaliseLocal(fields);
    // A date the calendar lacks (February 30th) comes back moved.
    if (fields.tm_year != year - 1900 || fields.tm_mon != month - 1 || fields.tm_mday != day || hour > 23 ||
        minute > 59)
        return false;
    time = normalised;
    return true;
}

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--json", nullptr},
    {"--tail", "N"},
    {"--since", "DATE"},
};

int runLog(const Invocation& invocation) {
    LogWindow window;
    if (invocation.has("--tail")) {
        int count = 0;
        const std::string given = invocation.valueOf("--tail");
        if (!readCount(given, 99999, count))
            return usageError("--tail wants a whole number from 1 to 99999, not \"" + given + "\"", "log");
        window.tail = static_cast<size_t>(count);
    }
    if (invocation.has("--since")) {
        const std::string given = invocation.valueOf("--since");
        if (!readLocalDate(given, window.sinceTime))
            return usageError("--since wants a local YYYY-MM-DD or YYYY-MM-DDTHH:MM, not \"" + given + "\"", "log");
        window.since = true;
    }
    return showUsageLog(invocation.firstOperand(), invocation.has("--json"), invocation.options, window);
}

}  // namespace

const Command LOG_COMMAND = {
    .name = "log",
    .synopsis = "[--json] [--tail N] [--since DATE] [FILE]",
    .summary = "decode the usage log",
    .help = "Decodes the usage log (default: the data folder's 00001.dat): its header, a\n"
            "line per record, whatever the daemon would read differently, and the totals.\n"
            "\n"
            "  --json          the same as one JSON object\n"
            "  --tail N        only the last N records (1 to 99999)\n"
            "  --since DATE    only the records from DATE on: local YYYY-MM-DD or\n"
            "                  YYYY-MM-DDTHH:MM\n"
            "\n"
            "With --tail alone, only the log's end is read. --since looks at every\n"
            "record: they are not always in the order of time (a clock set back,\n"
            "usage written after the midnight it waited across). With both, the last N\n"
            "records from DATE on are shown. The text's totals are those of the\n"
            "records shown.\n",
    .options = OPTIONS,
    .operand = "FILE",
    .maxOperands = 1,
    .run = runLog,
};
