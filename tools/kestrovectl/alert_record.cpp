/*
 * Reads the alert program's records of "key value" lines and renders one for the status view.
 * readAlertRecord parses into a local AlertRecord and copies it to the caller's only when the
 * event is "limit" or "warning", so on false the caller's record is unchanged. alertRecordLines
 * formats whatever record it is given.
 */
#include "alert_record.h"

#include <cstdlib>
#include <fstream>

bool readAlertRecord(const std::string& path, AlertRecord& record) {
    std::ifstream file(path);
    if (!file)
        return false;
    AlertRecord read;
    std::string key;
    std::string value;
    for (std::string line; std::getline(file, line);) {
        // The key runs to the first space, and a line without one has an empty value. Unknown keys
        // are skipped, a repeated key keeps its last value, and hook lines accumulate in file
        // order. A time or percent that is not a number reads as 0.
        const size_t space = line.find(' ');
        key = line.substr(0, space);
        value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "event")
            read.event = value;
        else if (key == "time")
            read.time = std::strtoll(value.c_str(), nullptr, 10);
        else if (key == "category")
            read.category = value;
        else if (key == "percent")
            read.percent = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        else if (key == "desktop")
            read.desktop = value;
        else if (key == "journal")
            read.journal = value;
        else if (key == "hook")
            read.hooks.push_back(value);
        else if (key == "hooks-refused")
            read.hooksRefused = value;
    }
    if (read.event != "limit" && read.event != "warning")
        return false;
    record = read;
    return true;
}

std::vector<std::string> alertRecordLines(const AlertRecord& record, const std::string& when) {
    std::string what;
    if (record.event == "warning")
        what = std::to_string(record.percent) + " % of the " + record.category + " limit";
    else
        what = record.category.empty() ? "a limit (which one unknown)" : record.category + " limit";
    std::vector<std::string> lines{what + ", " + when};
    lines.push_back("desktop: " + record.desktop);
    lines.push_back("journal: " + (record.journal == "journal"  ? std::string("written")
                                   : record.journal == "syslog" ? std::string("written through syslog")
                                                                : record.journal));
    std::string hooks;
    for (const std::string& hook : record.hooks)
        hooks += (hooks.empty() ? "" : ", ") + hook;
    // A refusal replaces the hook list: hooks "10-mail exit 0" with refusal "R" show as "hooks:
    // none run, R".
    if (!record.hooksRefused.empty())
        hooks = "none run, " + record.hooksRefused;
    lines.push_back("hooks: " + (hooks.empty() ? std::string("none") : hooks));
    return lines;
}
