#include "settings_files.h"

#include <cstdint>

#include "common/common.h"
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
    return "\"" + std::string(text) + "\"";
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
