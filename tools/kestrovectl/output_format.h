// The text forms every command of kestrovectl shares: printf-style text
// (formatText, from common/text_format.h), sizes, times as text and as
// JSON, the names of the categories, padded columns, the kinds of file a
// message names, and a stream for long output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounting/usage_summary.h"
#include "common/text_format.h"
#include "tool_options.h"

// --- sizes ---------------------------------------------------------------

// How sizes are shown: binary units (KiB, MiB, GiB), as by default;
// decimal ones (kB, MB, GB) with --si, as a bill counts them; or the exact
// byte count with --bytes.
enum class SizeUnits { binary, decimal, exact };

// The units the options ask for; --bytes wins over --si.
SizeUnits sizeUnits(const ToolOptions& options);

// "512 B", "1.5 KiB", "2.0 GiB": one decimal above bytes, in binary units,
// or in decimal ones ("1.5 kB", "2.1 GB").
std::string humanSize(uint64_t bytes, SizeUnits units = SizeUnits::binary);

// Room for the text of any size.
inline constexpr size_t SIZE_TEXT_CAPACITY = 32;

// The text of humanSize, or of the exact count ("1572864 B") in exact
// units, written into `text` without printf or an allocation: the one
// formatter of sizes, fast enough for a line per record of a year-long log.
std::string_view sizeText(uint64_t bytes, SizeUnits units, char (&text)[SIZE_TEXT_CAPACITY]);

// A size with its exact byte count: "1.5 MiB (1572864 bytes)", or
// "1.6 MB (1572864 bytes)" in decimal units.
std::string sizeWithBytes(uint64_t bytes, SizeUnits units = SizeUnits::binary);

// A size as the options ask for it: humanSize in binary or, with --si,
// decimal units, or the exact count ("1572864 B") with --bytes.
std::string formatSize(uint64_t bytes, const ToolOptions& options);

// A size where every byte matters (a limit, a figure of the record):
// sizeWithBytes, or only the exact count with --bytes.
std::string fullSize(uint64_t bytes, const ToolOptions& options);

// --- times ---------------------------------------------------------------

// A time in local time with its raw seconds: "2023-11-14 22:13:20 UTC (1700000000)".
std::string localTimeText(int32_t time);

// "2023-11-14 22:13:20 UTC": localTimeText without the raw seconds.
std::string localTimeAndZone(int32_t time);

// `time` in local time through strftime's `format`; "(<seconds>)" when it
// cannot be shown so.
std::string localTimeFormatted(int32_t time, const char* format);

// "2026-03-01", the local date of `time`.
std::string localDateText(int32_t time);

// A time in local time as ISO 8601 with its offset: "2023-11-14T22:13:20+00:00".
std::string localIsoTime(int32_t time);

// A time in JSON: {"epoch": seconds, "local": ISO text}, in the JSON type
// of the document it goes into.
template <typename Json = nlohmann::json>
Json timeJson(int32_t time) {
    return {{"epoch", time}, {"local", localIsoTime(time)}};
}

// The local time of the last time asked for, kept: the records of one
// sample share their time, and the calendar costs more than the rest of a
// line.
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

// --- categories ----------------------------------------------------------

// The categories in the user's words, as every view names them.
inline constexpr const char* CATEGORY_NAMES[CATEGORY_COUNT] = {"wifi", "cellular", "hotspot"};

// The record's own names, only where a command shows the raw record (the
// summary's and the usage log's JSON keys).
inline constexpr const char* RECORD_CATEGORY_NAMES[CATEGORY_COUNT] = {"wifi", "gprs", "hotspot"};

// The user's word for `category`, or "category N" for a code none has.
std::string categoryName(uint32_t category);

// --- columns -------------------------------------------------------------

// `text` padded with spaces on the left (right-aligned) or on the right
// (left-aligned) to `width`; a longer text stays whole.
std::string padLeft(const std::string& text, size_t width);
std::string padRight(const std::string& text, size_t width);

// `field` appended to `line`, padded with spaces to `width`, on the left
// when `right` aligns it. Inline: a log's text calls it four times a record.
inline void appendPadded(std::string& line, std::string_view field, size_t width, bool right) {
    const size_t padding = field.size() < width ? width - field.size() : 0;
    if (right)
        line.append(padding, ' ');
    line.append(field);
    if (!right)
        line.append(padding, ' ');
}

// The width of each column: its widest cell.
std::vector<size_t> columnWidths(const std::vector<std::vector<std::string>>& rows);

// Lines of right-aligned columns, two blanks apart, after a first column of
// left-aligned labels; no line ends in blanks.
std::string alignedRows(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths);

// --- width ---------------------------------------------------------------

// The columns `text` takes on a terminal: one per character of its UTF-8
// (the bars' block characters take one each, as every character shown here).
size_t displayWidth(std::string_view text);

// The widest line of `text`, in columns.
size_t widestLine(std::string_view text);

// The terminal's width when standard output is one, else 80 columns: what
// the tables fit.
size_t outputWidth();

// `text` (one line) broken between words into lines of at most `width`
// columns, each ending in a newline; a word longer than `width` stays whole.
std::string wrappedLines(std::string_view text, size_t width);

// --- files ---------------------------------------------------------------

// What a file that is not a regular one is, for a message: "a folder",
// "a FIFO", "a character device", "a block device", "a socket". With
// `deviceByKind` false, either device is "a device", as the messages about
// the property lists have it.
const char* kindOfFile(mode_t mode, bool deviceByKind = true);

// --- long output ---------------------------------------------------------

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

// Formatted text put out, formatted once into a buffer that holds any
// usual line: millions of lines make the second pass of formatText() count.
template <typename... Values>
void putFormatted(OutputStream& out, const char* pattern, Values... values) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, pattern, values...);
    if (length >= 0 && static_cast<size_t>(length) < sizeof line)
        out.put(std::string_view(line, static_cast<size_t>(length)));
    else
        out.put(formatText(pattern, values...));
}
