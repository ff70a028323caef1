#include "settings_files.h"

#include <algorithm>
#include <cstdint>

#include "common/common.h"
#include "output_format.h"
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
};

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
    // A unit as people write it: upper or lower case, with "B" or "iB"
    // after it ("5GB", "5GiB", "5g"), all the daemon's powers of 1024; a
    // bare "B" is bytes.
    const char* unit = read.stop;
    const char* at = unit;
    const char letter = *at >= 'a' && *at <= 'z' ? static_cast<char>(*at - 'a' + 'A') : *at;
    const int shift = letter != '\0' ? sizeSuffixShift(letter) : -1;
    if (shift >= 0) {
        ++at;
        if ((at[0] == 'i' || at[0] == 'I') && (at[1] == 'B' || at[1] == 'b'))
            at += 2;
        else if (*at == 'B' || *at == 'b')
            ++at;
    } else if (*at == 'B' || *at == 'b') {
        ++at;
    }
    if (*at != '\0') {
        problem = inQuotes(at) + " is not part of a size";
        return false;
    }
    if (read.point && shift < 0) {
        problem = "a fraction needs a unit (K, M, G, T, P or E)";
        return false;
    }
    // Written in the daemon's own form: the number as given, then its unit
    // letter in upper case alone; the parser's reading of that text is what
    // the daemon will count.
    std::string text(given.c_str(), unit);
    if (shift >= 0)
        text += letter;
    const SizeValueReading written = readSizeValue(text.c_str());
    if (written.wraps) {
        problem = "more bytes than 64 bits hold";
        return false;
    }
    size.bytes = written.bytes;
    size.text = size.bytes == 0 ? "0" : text;
    return true;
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
