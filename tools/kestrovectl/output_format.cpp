/*
 * Builds the text forms of output_format.h. sizeText writes every size into a caller's fixed
 * buffer, and humanSize, formatSize and fullSize choose its units from the options or their
 * argument and wrap its text. Times go through localtime_r and strftime, with the raw seconds as
 * the fallback. alignedRows pads each row to the widths that columnWidths found over the same
 * rows. UTF-8 text is measured one column per character, and wrappedLines breaks it at blanks to
 * fit outputWidth's terminal.
 */
#include "output_format.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <iterator>

// --bytes is tested first, so it wins when --si is also given.
SizeUnits sizeUnits(const ToolOptions& options) {
    if (options.bytes)
        return SizeUnits::exact;
    return options.si ? SizeUnits::decimal : SizeUnits::binary;
}

std::string_view sizeText(uint64_t bytes, SizeUnits units, char (&text)[SIZE_TEXT_CAPACITY]) {
    static constexpr std::string_view BINARY[] = {" KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
    static constexpr std::string_view DECIMAL[] = {" kB", " MB", " GB", " TB", " PB", " EB"};
    const bool decimal = units == SizeUnits::decimal;
    const double base = decimal ? 1000.0 : 1024.0;
    char* end;
    // Exact units, or a count under one unit, show as the integer: 1000 bytes in binary units
    // gives "1000 B", not "1.0 KiB".
    if (units == SizeUnits::exact || static_cast<double>(bytes) < base) {
        end = std::to_chars(text, text + SIZE_TEXT_CAPACITY, bytes).ptr;
        *end++ = ' ';
        *end++ = 'B';
        return std::string_view(text, static_cast<size_t>(end - text));
    }
    const std::string_view* names = decimal ? DECIMAL : BINARY;
    double value = static_cast<double>(bytes) / base;
    size_t unit = 0;
    // Move up while the value would show as 1024.0 (1000.0) or more.
    while (value >= base - 0.05 && unit + 1 < std::size(BINARY)) {
        value /= base;
        ++unit;
    }
    // One decimal of the exact value, rounded half to even as printf's %.1f.
    end = std::to_chars(text, text + SIZE_TEXT_CAPACITY - 4, value, std::chars_format::fixed, 1).ptr;
    std::memcpy(end, names[unit].data(), names[unit].size());
    return std::string_view(text, static_cast<size_t>(end + names[unit].size() - text));
}

std::string humanSize(uint64_t bytes, SizeUnits units) {
    char text[SIZE_TEXT_CAPACITY];
    // humanSize has no exact form: exact units are shown in binary units instead.
    return std::string(sizeText(bytes, units == SizeUnits::exact ? SizeUnits::binary : units, text));
}

std::string sizeWithBytes(uint64_t bytes, SizeUnits units) {
    std::string shown = humanSize(bytes, units);
    // A count under one unit already is the exact count ("512 B"), so it is not given twice.
    if (shown.ends_with(" B"))
        return shown;
    return formatText("%s (%" PRIu64 " bytes)", shown.c_str(), bytes);
}

std::string formatSize(uint64_t bytes, const ToolOptions& options) {
    char text[SIZE_TEXT_CAPACITY];
    return std::string(sizeText(bytes, sizeUnits(options), text));
}

std::string fullSize(uint64_t bytes, const ToolOptions& options) {
    const SizeUnits units = sizeUnits(options);
    // With --bytes the exact count alone stands, without the parenthesised repeat.
    return units == SizeUnits::exact ? formatSize(bytes, options) : sizeWithBytes(bytes, units);
}

std::string localTimeFormatted(int32_t time, const char* format) {
    const std::time_t t = time;
    std::tm fields{};
    char text[64];
    // strftime returns 0 when the text does not fit in 64 bytes, so that case also falls back to
    // "(seconds)".
    if (localtime_r(&t, &fields) == nullptr || std::strftime(text, sizeof text, format, &fields) == 0)
        return formatText("(%" PRId32 ")", time);
    return text;
}

std::string localDateText(int32_t time) {
    return localTimeFormatted(time, "%Y-%m-%d");
}

std::string localTimeAndZone(int32_t time) {
    return localTimeFormatted(time, "%Y-%m-%d %H:%M:%S %Z");
}

std::string localTimeText(int32_t time) {
    const std::string text = localTimeFormatted(time, "%Y-%m-%d %H:%M:%S %Z");
    // Only the fallback starts with '(', because a formatted date starts with its year. That text
    // already holds the seconds, so they are not appended a second time.
    return text.front() == '(' ? text : formatText("%s (%" PRId32 ")", text.c_str(), time);
}

std::string localIsoTime(int32_t time) {
    const std::time_t t = time;
    std::tm fields{};
    char text[64];
    if (localtime_r(&t, &fields) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &fields) == 0)
        return "";
    // strftime gives the offset as +hhmm; ISO 8601's extended form is +hh:mm.
    std::string iso = text;
    // The colon goes before the last two characters: "+0100" becomes "+01:00".
    if (iso.size() >= 5)
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string categoryName(uint32_t category) {
    return category < CATEGORY_COUNT ? CATEGORY_NAMES[category] : formatText("category %" PRIu32, category);
}

std::string padLeft(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string padRight(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::vector<size_t> columnWidths(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length. The widths grow to the longest row, and a column only some
        // rows have still gets a width.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    }
    return widths;
}

std::string alignedRows(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& widths) {
    std::string out;
    for (const auto& row : rows) {
        // `widths` must have an entry for every column of every row, as columnWidths gives for the
        // same rows. An empty row becomes an empty line.
        std::string line = row.empty() ? std::string() : padRight(row[0], widths[0]);
        for (size_t column = 1; column < row.size(); ++column)
            line += "  " + padLeft(row[column], widths[column]);
        // Drops the padding of a label whose row has no other cells, and of empty right-aligned
        // cells.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

size_t displayWidth(std::string_view text) {
    // Each character counts at its first byte: continuation bytes are 10xxxxxx.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

size_t widestLine(std::string_view text) {
    size_t widest = 0;
    while (!text.empty()) {
        // find gives npos for the last line, so the min makes that line run to the end of the
        // text.
        const size_t end = std::min(text.find('\n'), text.size());
        widest = std::max(widest, displayWidth(text.substr(0, end)));
        // Skips the newline. The min empties the view when no newline follows.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return widest;
}

size_t outputWidth() {
    winsize size{};
    if (isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

namespace {

// Where a line of `text` ends: the last blank within `width` columns, else
// the first blank at all; npos when it has none.
size_t lineBreak(std::string_view text, size_t width) {
    size_t columns = 0;
    size_t cut = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so `columns` counts characters, as displayWidth does.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (text[i] == ' ') {
            // Blanks up to `width` columns move the cut later. Past `width`, only a first blank is
            // taken. With width 5, "abcdefgh ij" is cut at the blank after column 8.
            if (columns <= width || cut == std::string_view::npos)
                cut = i;
            if (columns >= width)
                return cut;
        }
        ++columns;
    }
    return cut;
}

}  // namespace

std::string wrappedLines(std::string_view text, size_t width) {
    std::string out;
    // Ends when the rest fits or holds no blank to break at. An overlong word then stays on its
    // own line.
    while (displayWidth(text) > width) {
        const size_t cut = lineBreak(text, width);
        if (cut == std::string_view::npos)
            break;
        // Blanks before the cut are dropped, and a run made only of blanks gives an empty line.
        const size_t end = text.find_last_not_of(' ', cut);
        out.append(text.substr(0, end == std::string_view::npos ? 0 : end + 1)).append("\n");
        text.remove_prefix(cut);
        // The blanks after the cut are skipped, so the next line starts at its word.
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    }
    return out.append(text).append("\n");
}

const char* kindOfFile(mode_t mode, bool deviceByKind) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    // With `deviceByKind` false, both kinds of device give the same word.
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !deviceByKind)
        return "a device";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a regular file";
}

bool OutputStream::flush() {
    if (file_ == nullptr)
        return !failed_;
    // Once a write has failed, later text is cleared without being written. A stream without a
    // file keeps its text for text().
    if (!failed_ && !text_.empty())
        failed_ = std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size() || std::fflush(file_) != 0;
    text_.clear();
    return !failed_;
}
