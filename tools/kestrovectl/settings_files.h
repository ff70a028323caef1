// The front end's two property lists, which kestrovectl writes and shows
// where no phone front end exists: the settings (billing day and monthly
// limits) and the reset request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool_options.h"

// A size given on the command line, as it goes into a list.
struct SizeArgument {
    std::string text = "0";  // the string written: as given, "0" for no bytes
    uint64_t bytes = 0;      // what the daemon's parseSizeValue makes of it
};

// Checks a size text ("500M", "1.5G", "1048576"): the daemon's parser must
// read all of it (no sign, no text after the unit, a fraction only with a
// unit) and the bytes must fit 64 bits. With `noneAllowed`, "none" stands
// for no limit. False with `problem` set, a phrase naming what is wrong.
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

// `kestrovectl set`: writes the changes into the settings list in one
// replacement, keeping every other key and value, then has the daemon
// reload the settings and says what is in force. EXIT_OK, or EXIT_FAILED
// with a message on stderr.
int writeSettings(const std::vector<SettingChange>& changes, const ToolOptions& options);

// The starting figures of a reset request; an omitted one is 0.
struct ResetFigures {
    SizeArgument wifi;
    SizeArgument cellular;
    SizeArgument hotspot;
};

// `kestrovectl reset`: writes the reset request, stamped now, in place of
// any request there, and says when the daemon will act on it.
int writeResetRequest(const ResetFigures& figures, const ToolOptions& options);

// `kestrovectl settings`: the settings list, a pending reset request, and
// what the daemon uses, as text or one JSON object. Unreadable files and an
// absent daemon are reported in the output: EXIT_OK.
int showSettings(bool json, const ToolOptions& options);
