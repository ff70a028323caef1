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
// "5GiB", "5g", "5GB", "5 GB", "500B"): the daemon's parser must read the
// number (no sign, a fraction only with a unit), blanks may stand between
// it and the unit, nothing may follow the unit, and the bytes must fit 64
// bits. A unit letter alone or with "iB" is the daemon's power of 1024,
// written in the daemon's own form, the number as given and the letter in
// upper case ("5G"); with "B" alone ("5GB", "5kB") it is the standard
// power of 1000, written as the plain byte count ("5000000000"). With
// `noneAllowed`, "none" stands for no limit. False with `problem` set, a
// phrase naming what is wrong.
bool readSizeArgument(const std::string& given, bool noneAllowed, SizeArgument& size, std::string& problem);

// Checks a billing day: a whole number from 1 to 31.
bool readBillingDay(const std::string& given, int32_t& day, std::string& problem);

// The early warning's share of each limit in percent, a key of the settings
// list that only kestrovectl reads (the daemon ignores it): absent is
// EARLY_WARNING_DEFAULT, 0 is no early warning.
inline constexpr const char* EARLY_WARNING_KEY = "KestroveEarlyWarning";
inline constexpr int EARLY_WARNING_DEFAULT = 80;

// Checks an early warning's share: a whole number of percent from 0 to 100,
// with or without "%" after it.
bool readWarningShare(const std::string& given, int& percent, std::string& problem);

// The share in force: the settings list's value, EARLY_WARNING_DEFAULT when
// the list or the key is missing or the value is not a share.
int earlyWarningShare();

// A setting that `kestrovectl set` writes.
enum class Setting { billingDay, wifiLimit, cellularLimit, earlyWarning };

// The setting a command-line name stands for ("billing-day", "wifi-limit",
// "cellular-limit", "early-warning"); false for any other name.
bool settingNamed(std::string_view name, Setting& setting);

struct SettingChange {
    Setting setting;
    std::string text;    // the string value written under its key
    uint64_t bytes = 0;  // a limit's bytes, as the daemon reads the text
};

// A limit far from any plan's (below 1 MB or above 1 PB, a unit left out
// or one too many): the warning that says so, "" for none and for no limit.
std::string unlikelyLimitWarning(const SettingChange& change, const ToolOptions& options);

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
