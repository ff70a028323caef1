// set SETTING VALUE [SETTING VALUE ...]: settings written into the settings
// list in one replacement, then reloaded by the daemon.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands/commands.h"
#include "settings_files.h"

namespace {

// The pairs are read here rather than against declared options: a
// setting's name is no option, and its value may begin with a sign.
int runSet(const Invocation& invocation) {
    const std::string& command = invocation.command;
    const std::vector<std::string>& arguments = invocation.arguments;
    std::vector<SettingChange> changes;
    std::vector<std::string> named;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        Setting setting;
        if (!name.empty() && name[0] == '-')
            return usageError("unknown option " + name + " for set", command);
        if (!settingNamed(name, setting))
            return usageError("unknown setting \"" + name + "\" (billing-day, wifi-limit or cellular-limit)",
                              command);
        if (std::find(named.begin(), named.end(), name) != named.end())
            return usageError(name + " is given twice", command);
        named.push_back(name);
        if (i + 1 >= arguments.size())
            return usageError(name + " needs a value", command);
        const std::string& value = arguments[i + 1];
        std::string problem;
        SettingChange change{setting, ""};
        if (setting == Setting::billingDay) {
            int32_t day = 0;
            if (!readBillingDay(value, day, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = std::to_string(day);
        } else {
            SizeArgument size;
            if (!readSizeArgument(value, true, size, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = size.text;
        }
        changes.push_back(change);
    }
    if (changes.empty())
        return usageError("set needs a setting and its value: billing-day N, wifi-limit SIZE or cellular-limit SIZE",
                          command);
    return writeSettings(changes, invocation.options);
}

}  // namespace

const Command SET_COMMAND = {
    .name = "set",
    .synopsis = "SETTING VALUE [SETTING VALUE ...]",
    .summary = "write the billing day or a monthly limit, then reload",
    .help = "Writes settings into the settings file, keeping every other key and value in\n"
            "it, and has the daemon reload them:\n"
            "\n"
            "  billing-day N         the day of the month that billing periods start, 1 to 31\n"
            "  wifi-limit SIZE       the monthly wifi limit\n"
            "  cellular-limit SIZE   the monthly cellular limit\n"
            "\n"
            "Several pairs are written in one replacement of the file. SIZE is a byte count\n"
            "with an optional unit K, M, G, T, P or E (powers of 1024) and a fraction only\n"
            "with a unit: 500M, 1.5G, 1048576; \"none\" or 0 is no limit. Writing needs\n"
            "write access to the file's folder (the group kestrove).\n",
    .readsOwnArguments = true,
    .run = runSet,
};
