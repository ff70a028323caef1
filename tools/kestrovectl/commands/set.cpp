// set SETTING VALUE [SETTING VALUE ...]: settings written into the settings
// list in one replacement, then reloaded by the daemon.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands/commands.h"
#include "common/control_protocol.h"
#include "control_client.h"
#include "output_format.h"
#include "property_list_file.h"
#include "settings/settings.h"
#include "settings_files.h"

namespace {

// The folder and the name of one of the phone's file paths.
std::string folderOf(std::string_view phonePath) {
    // Everything before the last '/', e.g. "/a/b/c.plist" gives "/a/b"; with no '/', rfind yields
    // npos and the whole string is kept.
    return std::string(phonePath.substr(0, phonePath.rfind('/')));
}

const char* nameOf(const char* phonePath) {
    // The text after the last '/', e.g. "c.plist" for "/a/b/c.plist", as a pointer into the same
    // string; the path must hold a '/'.
    return std::strrchr(phonePath, '/') + 1;
}

// The daemon's settings after a reload, as the lines of `set` show them.
void printInForce(const UsageSummary& summary, const ToolOptions& options) {
    // A limit of 0 is shown through limitShown, as every limit here is, so this agrees with what
    // `settings` shows for the daemon.
    std::printf("kestroved applied them; now in force:\n"
                "  billing day      %" PRId32 "\n"
                "  wifi limit       %s\n"
                "  cellular limit   %s\n",
                summary.billDay, limitShown(summary.wifiMonthlyLimit, options).c_str(),
                limitShown(summary.gprsMonthlyLimit, options).c_str());
}

// Warns of a limit in force that this billing period has already reached.
void warnOfPassedLimits(const UsageSummary& summary, const ToolOptions& options) {
    // Usage for a category is received plus sent bytes for the current billing period, e.g. 3 GB
    // in and 2.5 GB out is 5.5 GB against the limit.
    const struct {
        const char* name;
        uint64_t limit;
        uint64_t used;
    } limits[] = {
        {"wifi", summary.wifiMonthlyLimit, summary.billingPeriod.wifiIn + summary.billingPeriod.wifiOut},
        {"cellular", summary.gprsMonthlyLimit, summary.billingPeriod.gprsIn + summary.billingPeriod.gprsOut},
    };
    for (const auto& limit : limits) {
        // A limit of 0 means none and is never warned of; the test is >=, so usage exactly equal
        // to the limit already warns.
        if (limit.limit != 0 && limit.used >= limit.limit)
            std::fprintf(stderr,
                         "kestrovectl: warning: this billing period has already used %s of %s, at or over "
                         "the %s limit\n",
                         formatSize(limit.used, options).c_str(), limit.name, formatSize(limit.limit, options).c_str());
    }
}

// Has the daemon read the settings again and says what came of it.
int reloadAndReport(const ToolOptions& options) {
    ControlClient client;
    std::string error;
    if (!client.open(error))
        return fail(error);
    // A daemon that is not running is no failure: the file is already written and the daemon reads
    // it when it starts, so this exits EXIT_OK.
    if (!client.send(CMD_RELOAD_SETTINGS, options.timeoutSeconds, error)) {
        if (!client.daemonAbsent())
            return fail(error);
        std::printf("kestroved is not running; it reads the settings when it starts\n");
        return EXIT_OK;
    }
    std::vector<uint8_t> reply;
    size_t length = 0;
    // At most 64 bytes are accepted, but the only valid reply is exactly one int32; any other
    // length fails below.
    if (!client.receive(options.timeoutSeconds, 64, reply, length, error))
        return fail(error + "; the settings are written and are read at the next reload or start");
    if (length != sizeof(int32_t))
        return fail("the reply to the reload is " + std::to_string(length) + " bytes long, not 4");
    int32_t result;
    // Copied out rather than cast, since the byte buffer need not be aligned for an int32; the
    // value is taken in the host's byte order.
    std::memcpy(&result, reply.data(), sizeof result);
    // -1 means the daemon refused the new settings and kept the old ones; any value other than 0
    // or -1 is treated as an unknown answer.
    if (result == -1)
        return fail("kestroved kept its previous settings: it could not rebuild the billing periods from its usage "
                    "log for the new billing day (a log without usage, or a damaged one). The file stays written; "
                    "kestroved reads it again at the next reload or start");
    if (result != 0)
        return fail("kestroved answered the reload with " + std::to_string(result) + ", neither 0 nor -1");

    // The reload has already succeeded at this point, so failing to fetch the summary only leaves
    // what is in force unknown, and the exit is still EXIT_OK.
    UsageSummary summary;
    if (!client.fetchSummary(options.timeoutSeconds, summary, error)) {
        std::printf("kestroved applied them\n");
        std::fprintf(stderr, "kestrovectl: what is in force is unknown: %s\n", error.c_str());
        return EXIT_OK;
    }
    printInForce(summary, options);
    // Printed after the settings in force, so the warning refers to the limits the daemon has just
    // taken.
    warnOfPassedLimits(summary, options);
    return EXIT_OK;
}

// Writes the changes into the settings list in one replacement, keeping
// every other key and value, then has the daemon reload the settings and
// says what is in force.
int writeSettings(const std::vector<SettingChange>& changes, const ToolOptions& options) {
    ListFolder folder;
    std::string error;
    if (!folder.open(platform::hostPath(folderOf(SETTINGS_PLIST_PATH)), false, error))
        return fail(error);
    // Held from the read to the replacement: a run side by side waits.
    if (!folder.lockForEdit(options.timeoutSeconds, error))
        return fail(error);
    // The lock taken above covers the read here and the replacement below, so a concurrent `set`
    // cannot lose these changes or have its own lost.
    const char* name = nameOf(SETTINGS_PLIST_PATH);
    PlistTree settings;
    ExistingList existing;
    // Fills `settings` with the current tree, or with an empty one when there is no file, and
    // records in `existing` whether a file was present and whether it was binary.
    if (!readListForEdit(folder, name, settings, existing, error))
        return fail(error);
    std::string changed;
    for (const SettingChange& change : changes) {
        // Setting an existing key replaces its value, so other keys are kept; every value is
        // stored as a string, including the billing day and the percentage.
        plist_dict_set_item(settings.get(), settingKey(change.setting), plist_new_string(change.text.c_str()));
        // Builds the one-line summary, joining entries with ", "; for a size it adds the bytes,
        // e.g. 5GB shows " (5000000000 bytes)", and 0 shows " (no limit)".
        changed +=
            std::string(changed.empty() ? "" : ", ") + settingLabel(change.setting) + " " + inQuotes(change.text);
        if (change.setting != Setting::billingDay)
            changed +=
                change.bytes == 0 ? std::string(" (no limit)") : formatText(" (%" PRIu64 " bytes)", change.bytes);
    }
    // replaceWithXml writes XML, so a list that was binary comes out as XML, which the message
    // below reports.
    if (!replaceWithXml(folder, name, settings.get(), error))
        return fail(error);
    // Released before the reload, so another run waiting on the lock does not also wait out the
    // daemon's answer.
    folder.unlockEdit();
    std::printf("%s %s: %s%s\n", existing.present ? "updated" : "created", folder.pathOf(name).c_str(), changed.c_str(),
                existing.binary ? " (the binary list is now XML)" : "");
    // What was written shows before the wait for the daemon's answer; a
    // failed write shows at the exit.
    static_cast<void>(std::fflush(stdout));
    return reloadAndReport(options);
}

// The pairs are read here rather than against declared options: a
// setting's name is no option, and its value may begin with a sign.
int runSet(const Invocation& invocation) {
    const std::string& command = invocation.command;
    const std::vector<std::string>& arguments = invocation.arguments;
    std::vector<SettingChange> changes;
    std::vector<std::string> named;
    // Arguments are taken in pairs, name then value; an odd count reaches the "needs a value"
    // check on its last name.
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        Setting setting;
        // Only names are tested for a leading '-'; the value at i + 1 is never checked here, so a
        // negative value reaches its own parser.
        if (!name.empty() && name[0] == '-')
            return usageError("unknown option " + name + " for set", command);
        if (!settingNamed(name, setting))
            return usageError(
                "unknown setting \"" + name + "\" (billing-day, wifi-limit, cellular-limit or early-warning)", command);
        // Duplicates are found by the name as typed, so the same name given twice in one command
        // is rejected before anything is written.
        if (std::find(named.begin(), named.end(), name) != named.end())
            return usageError(name + " is given twice", command);
        named.push_back(name);
        if (i + 1 >= arguments.size())
            return usageError(name + " needs a value", command);
        const std::string& value = arguments[i + 1];
        std::string problem;
        SettingChange change{setting, ""};
        // The billing day is written as the number that was parsed rather than the text that was
        // typed, so it goes into the file in canonical form.
        if (setting == Setting::billingDay) {
            int32_t day = 0;
            if (!readBillingDay(value, day, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = std::to_string(day);
        } else if (setting == Setting::earlyWarning) {
            int percent = 0;
            if (!readWarningShare(value, percent, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = std::to_string(percent);
        } else {
            SizeArgument size;
            if (!readSizeArgument(value, true, size, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = size.text;
            change.bytes = size.bytes;
        }
        changes.push_back(change);
    }
    if (changes.empty())
        return usageError("set needs a setting and its value: billing-day N, wifi-limit SIZE or cellular-limit SIZE",
                          command);
    // Warnings run only after every pair has parsed and do not stop the write; a parse error has
    // already returned before this point, with nothing written.
    for (const SettingChange& change : changes) {
        if (const std::string warning = unlikelyLimitWarning(change, invocation.options); !warning.empty())
            std::fprintf(stderr, "kestrovectl: warning: %s\n", warning.c_str());
    }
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
            "  early-warning N       the share of each limit, in percent (default 80, 0 for\n"
            "                        none), at which kestrovectl metrics warns once a period\n"
            "\n"
            "Several pairs are written in one replacement of the file. SIZE is a byte count\n"
            "with an optional unit, a blank before it or none, and a fraction only with a\n"
            "unit: GB, MB, kB (also KB, TB, PB, EB) are powers of 1000, as a plan or bill\n"
            "counts them (5GB is 5000000000 bytes, written so); GiB, MiB, KiB and the\n"
            "daemon's own G, M, K (either case) are powers of 1024 (5GiB and 5G are\n"
            "5 x 2^30 bytes, written \"5G\"). \"none\" or 0 is no limit. set says the\n"
            "bytes it wrote, warns of a limit below 1 MB or above 1 PB, and warns when this\n"
            "billing period has already reached a new limit. Writing needs write access to\n"
            "the file's folder (the group kestrove).\n",
    .readsOwnArguments = true,
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runSet,
};
