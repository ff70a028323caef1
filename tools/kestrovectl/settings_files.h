// What set, reset and settings share about the front end's two property
// lists (the settings, with the billing day and monthly limits, and the
// reset request): the settings by name, and the checks of the values the
// command line gives for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool_options.h"

// A size given on the command line, as it goes into a list.
struct SizeArgument {
    std::string text = "0";  // the string written: the daemon's form, "0" for no bytes
    uint64_t bytes = 0;      // what the daemon's parseSizeValue makes of it
};

// Checks a size text ("500M", "1.5G", "1048576", and as people write them:
// "5GB", "5GiB", "5g", "500B"): the daemon's parser must read the number
// (no sign, a fraction only with a unit), nothing may follow the unit, and
// the bytes must fit 64 bits. The text written is the daemon's own form,
// the number as given and the unit's upper-case letter ("5G"). With
// `noneAllowed`, "none" stands for no limit. False with `problem` set, a
// phrase naming what is wrong.
bool readSizeArgument(const std::string& given, bool noneAllowed, SizeArgument& size, std::string& problem);

// Checks a billing day: a whole number from 1 to 31.
bool readBillingDay(const std::string& given, int32_t& day, std::string& problem);

// A setting that `kestrovectl set` writes.
enum class Setting { billingDay, wifiLimit, cellularLimit };

// The setting a command-line name stands for ("billing-day", "wifi-limit",
// "cellular-limit"); false for any other name.
bool settingNamed(std::string_view name, Setting& setting);

struct SettingChange {
    Setting setting;
    std::string text;  // the string value written under its key
};

// The key a setting is written under in the settings list, and its name in
// the output ("billing day").
const char* settingKey(Setting setting);
const char* settingLabel(Setting setting);

// A value as the text output quotes it: "\"1.5G\"". A value read from a
// file may hold anything: control characters show as C escapes ("\x1b",
// "\a", "\r"; U+0080 to U+009F as "\u009b"), bytes that are no UTF-8 as
// "\xff", the quote and the backslash escaped; a value of more than 64
// bytes is cut after the last whole character within them, and its length
// follows: "\"AAA...A\"... (204800 bytes, the first 64 shown)".
std::string inQuotes(std::string_view text);

// A monthly limit as the output shows it: "no limit" for 0, else fullSize.
std::string limitShown(uint64_t bytes, const ToolOptions& options);
