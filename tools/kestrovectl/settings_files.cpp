#include "settings_files.h"

#include <algorithm>
#include <cstdint>

#include "common/common.h"
#include "common/text_format.h"
#include "output_format.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/size_value.h"

namespace {

constexpr int32_t LAST_BILLING_DAY = 31;

struct SettingNames {
    Setting setting;
    const char* argument;  // on the command line
    const char* label;     // in the output
    const char* key;       // in the settings list
};

constexpr SettingNames SETTINGS[] = {
    {Setting::billingDay, "billing-day", "billing day", BILL_DAY_KEY},
    {Setting::wifiLimit, "wifi-limit", "wifi limit", WIFI_LIMIT_KEY},
    {Setting::cellularLimit, "cellular-limit", "cellular limit", GPRS_LIMIT_KEY},
    {Setting::earlyWarning, "early-warning", "early warning", EARLY_WARNING_KEY},
};

constexpr int WHOLE_SHARE = 100;

const SettingNames& namesOf(Setting setting) {
    for (const SettingNames& names : SETTINGS) {
        if (names.setting == setting)
            return names;
    }
    return SETTINGS[0];
}

// The bytes of a long value that its text shows.
constexpr size_t SHOWN_VALUE_BYTES = 64;

// The length of the UTF-8 sequence of one character at the start of `text`;
// 0 where the bytes there are no such sequence (a stray byte, an overlong
// form, a surrogate, or one cut off).
size_t characterLength(std::string_view text) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    if (length == 0 || length > text.size())
        return 0;
    for (size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xc0) != 0x80)
            return 0;
    }
    const bool overlongOrSurrogate = (lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0) ||
                                     (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) >= 0x90);
    return overlongOrSurrogate ? 0 : length;
}

// One character of a value as the terminal may safely get it: a control
// character as a C escape, the quote and the backslash escaped.
void appendShown(std::string& out, std::string_view character) {
    const auto code = static_cast<unsigned char>(character[0]);
    static constexpr std::string_view NAMED = "abtnvfr";  // \a to \r
    if (character.size() == 1 && code >= '\a' && code <= '\r') {
        out += '\\';
        out += NAMED[static_cast<size_t>(code - '\a')];
    } else if (character.size() == 1 && (code == '"' || code == '\\')) {
        out += '\\';
        out += character;
    } else if (character.size() == 1 && (code < 0x20 || code == 0x7f)) {
        out += formatText("\\x%02x", code);
    } else if (character.size() == 2 && code == 0xc2 && static_cast<unsigned char>(character[1]) < 0xa0) {
        // U+0080 to U+009F: the terminal's 8-bit control characters.
        out += formatText("\\u%04x", static_cast<unsigned char>(character[1]));
    } else {
        out += character;
    }
}

}  // namespace

bool readWarningShare(const std::string& given, int& percent, std::string& problem) {
    std::string digits = given;
    if (!digits.empty() && digits.back() == '%')
        digits.pop_back();
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        problem = "a share is a whole number of percent, 0 to 100";
        return false;
    }
    const int value = std::stoi(digits);
    if (value > WHOLE_SHARE) {
        problem = "a share is a whole number of percent, 0 to 100";
        return false;
    }
    percent = value;
    return true;
}

int earlyWarningShare() {
    const platform::PropertyList settings = platform::loadPropertyList(platform::hostPath(SETTINGS_PLIST_PATH));
    std::string text;
    int percent = EARLY_WARNING_DEFAULT;
    std::string problem;
    if (settings && platform::asciiText(settings.value(EARLY_WARNING_KEY), text) &&
        readWarningShare(text, percent, problem))
        return percent;
    return EARLY_WARNING_DEFAULT;
}

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = characterLength(text.substr(at));
        if (text.size() > SHOWN_VALUE_BYTES && at + std::max<size_t>(length, 1) > SHOWN_VALUE_BYTES)
            break;
        if (length == 0) {
            out += formatText("\\x%02x", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        appendShown(out, text.substr(at, length));
        at += length;
    }
    out += '"';
    if (at < text.size())
        out += formatText("... (%zu bytes, the first %zu shown)", text.size(), at);
    return out;
}

std::string limitShown(uint64_t bytes, const ToolOptions& options) {
    return bytes == 0 ? std::string("no limit") : fullSize(bytes, options);
}

namespace {

// The unit after a size's number: a letter K, M, G, T, P or E in either
// case, alone or with "iB" after it, is the daemon's power of 1024; with
// "B" alone after it, the standard power of 1000 ("5GB", "5 kB"); a bare
// "B" is bytes.
struct SizeUnit {
    int shift = -1;  // the letter's power of two; -1 without a letter
    bool decimal = false;
    char letter = '\0';  // the letter in upper case
    const char* end = nullptr;
};

SizeUnit readUnit(const char* at) {
    SizeUnit unit;
    const char letter = *at >= 'a' && *at <= 'z' ? static_cast<char>(*at - 'a' + 'A') : *at;
    unit.shift = letter != '\0' ? sizeSuffixShift(letter) : -1;
    if (unit.shift >= 0) {
        unit.letter = letter;
        ++at;
        if ((at[0] == 'i' || at[0] == 'I') && (at[1] == 'B' || at[1] == 'b')) {
            at += 2;
        } else if (*at == 'B' || *at == 'b') {
            unit.decimal = true;
            ++at;
        }
    } else if (*at == 'B' || *at == 'b') {
        ++at;
    }
    unit.end = at;
    return unit;
}

// The exact bytes of a decimal size: the integer digits times 1000 to the
// unit's power, plus the fraction's digits that reach a whole byte (the
// rest is dropped, as the daemon drops a fraction of a byte). False when
// the count passes 64 bits.
bool decimalBytes(const SizeValueReading& read, const SizeUnit& unit, uint64_t& bytes) {
    const int zeros = unit.shift / 10 * 3;
    const char* integer = read.number;
    const char* fraction = read.number + read.integerDigits + (read.point ? 1 : 0);
    uint64_t value = 0;
    const auto push = [&value](char digit) {
        return !__builtin_mul_overflow(value, uint64_t{10}, &value) &&
               !__builtin_add_overflow(value, static_cast<uint64_t>(digit - '0'), &value);
    };
    for (size_t i = 0; i < read.integerDigits; ++i) {
        if (!push(integer[i]))
            return false;
    }
    for (int i = 0; i < zeros; ++i) {
        if (!push(static_cast<size_t>(i) < read.fractionDigits ? fraction[i] : '0'))
            return false;
    }
    bytes = value;
    return true;
}

}  // namespace

bool readSizeArgument(const std::string& given, bool noneAllowed, SizeArgument& size, std::string& problem) {
    if (noneAllowed && given == "none") {
        size = SizeArgument{};
        return true;
    }
    // The daemon's parser says where the number begins and where it stops.
    const SizeValueReading read = readSizeValue(given.c_str());
    if (*read.number == '+' || *read.number == '-') {
        problem = "a size takes no sign";
        return false;
    }
    if (read.integerDigits == 0 && read.fractionDigits == 0) {
        problem = "a size needs digits";
        return false;
    }
    // People write a blank between the number and its unit ("5 GB").
    const char* at = read.stop;
    while (*at == ' ')
        ++at;
    const SizeUnit unit = readUnit(at);
    if (*unit.end != '\0' || (at != read.stop && unit.end == at)) {
        // What is not part of it, from the blanks on when no unit follows them.
        problem = inQuotes(unit.end == at ? read.stop : unit.end) + " is not part of a size";
        return false;
    }
    if (read.point && unit.shift < 0) {
        problem = "a fraction needs a unit (K, M, G, T, P or E)";
        return false;
    }
    if (unit.decimal) {
        // Written as the plain byte count, which the daemon reads exactly.
        if (!decimalBytes(read, unit, size.bytes)) {
            problem = "more bytes than 64 bits hold";
            return false;
        }
        size.text = std::to_string(size.bytes);
        return true;
    }
    // Written in the daemon's own form: the number as given, then its unit
    // letter in upper case alone; the parser's reading of that text is what
    // the daemon will count.
    std::string text(given.c_str(), read.stop);
    if (unit.shift >= 0)
        text += unit.letter;
    const SizeValueReading written = readSizeValue(text.c_str());
    if (written.wraps) {
        problem = "more bytes than 64 bits hold";
        return false;
    }
    size.bytes = written.bytes;
    size.text = size.bytes == 0 ? "0" : text;
    return true;
}

std::string unlikelyLimitWarning(const SettingChange& change, const ToolOptions& options) {
    constexpr uint64_t MEGABYTE = 1'000'000;
    constexpr uint64_t PETABYTE = 1'000'000'000'000'000;
    if (change.setting == Setting::billingDay || change.bytes == 0)
        return "";
    if (change.bytes < MEGABYTE)
        return formatText("a %s of %s is below 1 MB: was a unit left out?", settingLabel(change.setting),
                          formatSize(change.bytes, options).c_str());
    if (change.bytes > PETABYTE)
        return formatText("a %s of %s is above 1 PB: was a unit too large?", settingLabel(change.setting),
                          formatSize(change.bytes, options).c_str());
    return "";
}

bool readBillingDay(const std::string& given, int32_t& day, std::string& problem) {
    const bool digits =
        !given.empty() && given.size() <= 2 && given.find_first_not_of("0123456789") == std::string::npos;
    const int value = digits ? std::stoi(given) : 0;
    if (value < 1 || value > LAST_BILLING_DAY) {
        problem = "a billing day is a whole number from 1 to 31";
        return false;
    }
    day = value;
    return true;
}

bool settingNamed(std::string_view name, Setting& setting) {
    for (const SettingNames& names : SETTINGS) {
        if (name == names.argument) {
            setting = names.setting;
            return true;
        }
    }
    return false;
}

const char* settingKey(Setting setting) {
    return namesOf(setting).key;
}

const char* settingLabel(Setting setting) {
    return namesOf(setting).label;
}
