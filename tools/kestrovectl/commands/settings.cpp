// settings [--json]: the settings list, a pending reset request, and what
// the daemon uses.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "common/data_folder.h"
#include "control_client.h"
#include "data_files.h"
#include "output_format.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings_files.h"

namespace {

// How a value stands in a list, for the reader.
std::string writtenText(platform::PropertyValue value) {
    // Shows the written value together with its kind, so that a number stands apart from the same
    // digits written as a string: integer 15 gives "15 (a number)", the string "15" is shown
    // quoted.
    std::string text;
    int64_t number = 0;
    switch (platform::kindOf(value)) {
    case platform::PropertyKind::absent:
        return "not set";
    case platform::PropertyKind::string:
        platform::stringText(value, text);
        return inQuotes(text);
    case platform::PropertyKind::integer:
        platform::integerNumber(value, number);
        return std::to_string(number) + " (a number)";
    case platform::PropertyKind::real:
        return "a real number";
    case platform::PropertyKind::boolean:
        return platform::intValue(value) != 0 ? "true (a boolean)" : "false (a boolean)";
    case platform::PropertyKind::other:
        break;
    }
    // Reached for the `other` kind and for any value outside the switch.
    return "a value that is neither a string nor a number";
}

// The same kinds as writtenText, with "written" set to null where the text form shows no value
// (absent, real and other).
nlohmann::json writtenJson(platform::PropertyValue value) {
    std::string text;
    int64_t number = 0;
    switch (platform::kindOf(value)) {
    case platform::PropertyKind::absent:
        return {{"type", "absent"}, {"written", nullptr}};
    case platform::PropertyKind::string:
        platform::stringText(value, text);
        return {{"type", "string"}, {"written", text}};
    case platform::PropertyKind::integer:
        platform::integerNumber(value, number);
        return {{"type", "integer"}, {"written", number}};
    case platform::PropertyKind::real:
        return {{"type", "real"}, {"written", nullptr}};
    case platform::PropertyKind::boolean:
        return {{"type", "boolean"}, {"written", platform::intValue(value) != 0}};
    case platform::PropertyKind::other:
        break;
    }
    return {{"type", "other"}, {"written", nullptr}};
}

// Whether a list could be read, and if not, why.
struct ListStatus {
    // Starts as missing, so a status that is never filled in reads as "no file".
    enum class State { read, missing, unreadable } state = State::missing;
    std::string problem;  // when unreadable
};

const char* stateName(ListStatus::State state) {
    switch (state) {
    case ListStatus::State::read:
        return "read";
    case ListStatus::State::missing:
        return "missing";
    case ListStatus::State::unreadable:
        return "unreadable";
    }
    return "";
}

// Why the daemon's reader gave nothing for the file at `path`, which the
// same reader opened relative to `folderFd` (AT_FDCWD for a whole path).
ListStatus statusOfUnloaded(int folderFd, const char* path, const std::string& shownPath, bool noFollow) {
    // Only ENOENT counts as missing; any other stat failure, or a file that exists, is reported as
    // unreadable with the most specific reason that can be found.
    ListStatus status;
    struct stat file;
    if (fstatat(folderFd, path, &file, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0 && errno == ENOENT)
        return status;
    status.state = ListStatus::State::unreadable;
    // O_NONBLOCK keeps the open of a FIFO from hanging; with noFollow, O_NOFOLLOW makes a symbolic
    // link fail with ELOOP, which gets its own message.
    const int fd = openat(folderFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        status.problem = errno == ELOOP ? shownPath + " is a symbolic link, which kestroved does not follow"
                                        : "cannot read " + shownPath + ": " + std::strerror(errno);
        return status;
    }
    close(fd);
    // The file opens, so what fails is its content, which is not a dictionary the list loader
    // accepts.
    status.problem = shownPath + " cannot be read as a property-list dictionary";
    return status;
}

// The settings list as readSettings, the daemon's own reading, takes it.
struct SettingsView {
    std::string path;
    ListStatus status;
    platform::PropertyList list;
    SettingsReading read;  // the daemon's reading of `list`
};

void readSettingsView(SettingsView& view) {
    view.path = platform::hostPath(SETTINGS_PLIST_PATH);
    // Loaded by its whole path, so here a symbolic link is followed, unlike the reset request,
    // which is read with noFollow.
    view.list = platform::loadPropertyList(view.path);
    if (!view.list) {
        view.status = statusOfUnloaded(AT_FDCWD, view.path.c_str(), view.path, false);
        return;
    }
    view.status.state = ListStatus::State::read;
    view.read = readSettings(view.list);
}

// The reset request as readResetRequestList and resetRequestTiming, the
// daemon's own reading, take it.
struct ResetView {
    std::string path;
    ListStatus status;
    platform::PropertyList list;
    ResetRequestReading read;  // start-up's reading of `list`
    int32_t boot = 0;
    ResetTiming timing = ResetTiming::notLoaded;
};

void readResetView(ResetView& view) {
    view.path = platform::hostPath(RESET_PLIST_PATH);
    // If the data folder itself cannot be opened, the folder's state stands for the request's: a
    // missing folder reads as no request, and any other failure is reported with the folder's
    // path.
    const int folder = openDataFolder(false);
    if (folder < 0) {
        view.status =
            statusOfUnloaded(AT_FDCWD, platform::hostPath(DATA_FOLDER).c_str(), platform::hostPath(DATA_FOLDER), true);
        if (view.status.state == ListStatus::State::unreadable)
            view.status.problem = "cannot open the data folder " + platform::hostPath(DATA_FOLDER);
        return;
    }
    // Read relative to the folder's descriptor; the descriptor is closed only after
    // statusOfUnloaded has used it.
    view.list = platform::loadPropertyListAt(folder, RESET_PLIST_NAME);
    if (!view.list)
        view.status = statusOfUnloaded(folder, RESET_PLIST_NAME, view.path, true);
    close(folder);
    if (!view.list)
        return;
    view.status.state = ListStatus::State::read;
    view.read = readResetRequestList(view.list);
    // Whether the request is due depends on the boot time and on whether the daemon has already
    // started in this boot.
    view.boot = bootTime();
    view.timing = resetRequestTiming(view.read.request, view.boot, daemonRanThisBoot());
}

struct DaemonView {
    bool answered = false;
    std::string problem;
    UsageSummary summary{};
};

void askDaemon(DaemonView& view, const ToolOptions& options) {
    ControlClient client;
    // fetchSummary runs only when open succeeded, and `problem` keeps the error from whichever
    // step failed.
    view.answered =
        client.open(view.problem) && client.fetchSummary(options.timeoutSeconds, view.summary, view.problem);
}

// afterBoot takes the general text after the switch; only `due` means the next start of the daemon
// applies the request.
std::string dueText(ResetTiming timing) {
    switch (timing) {
    case ResetTiming::notLoaded:
        return "never: its timestamp is neither a number nor a string, so kestroved ignores the request";
    case ResetTiming::due:
        return "at kestroved's next start: the request predates this boot";
    case ResetTiming::noBootTime:
        return "not while the boot time cannot be learnt";
    case ResetTiming::negativeTime:
        return "never: a negative time is never before a boot";
    case ResetTiming::ranThisBoot:
        return "at kestroved's first start after the next boot: it has started in this boot already";
    case ResetTiming::afterBoot:
        break;
    }
    return "at kestroved's first start after the next boot";
}

std::string figureLine(const char* label, platform::PropertyValue value, uint64_t bytes, const ToolOptions& options) {
    // Reset figures are sizes where 0 is just 0 bytes, so they go through fullSize; limitLine uses
    // limitShown instead, where 0 means no limit.
    return formatText("  %-16s %s, read as %s\n", label, writtenText(value).c_str(), fullSize(bytes, options).c_str());
}

std::string limitLine(const char* label, platform::PropertyValue value, uint64_t bytes, const ToolOptions& options) {
    return formatText("  %-16s %s, read as %s\n", label, writtenText(value).c_str(),
                      limitShown(bytes, options).c_str());
}

std::string settingsText(const SettingsView& settings, const ToolOptions& options) {
    std::string text = "settings  " + settings.path + "\n";
    // When the file is missing or unreadable, only the heading and a note are shown, since there
    // is nothing written to compare.
    switch (settings.status.state) {
    case ListStatus::State::missing:
        return text + "  no file: kestroved keeps the billing day and limits it has\n";
    case ListStatus::State::unreadable:
        return text + "  " + settings.status.problem +
               "; kestroved ignores it and keeps the billing day and limits it has\n";
    case ListStatus::State::read:
        break;
    }
    const SettingsReading& read = settings.read;
    text += formatText("  %-16s %s, read as day %" PRId32 "\n", "billing day", writtenText(read.billDayWritten).c_str(),
                       read.billDay);
    text += limitLine("wifi limit", read.wifiLimitWritten, read.wifiLimit, options);
    text += limitLine("cellular limit", read.gprsLimitWritten, read.gprsLimit, options);
    return text;
}

std::string resetText(const ResetView& reset, const ToolOptions& options) {
    std::string text = "reset request  " + reset.path + "\n";
    switch (reset.status.state) {
    case ListStatus::State::missing:
        return text + "  none\n";
    case ListStatus::State::unreadable:
        return text + "  " + reset.status.problem + "; kestroved ignores it and leaves it in place\n";
    case ListStatus::State::read:
        break;
    }
    const ResetRequestReading& read = reset.read;
    text += formatText("  %-16s %s\n", "requested at", localTimeText(read.request.timestamp).c_str());
    text += figureLine("wifi", read.wifiWritten, read.request.wifi, options);
    text += figureLine("cellular", read.gprsWritten, read.request.gprs, options);
    text += figureLine("hotspot", read.hotspotWritten, read.request.hotspot, options);
    text += formatText("  %-16s %s\n", "applied", dueText(reset.timing).c_str());
    return text;
}

// Any nonzero flag counts as raised.
std::string alertText(uint32_t flag) {
    return flag != 0 ? "alert raised" : "alert not raised";
}

std::string daemonText(const DaemonView& daemon, const SettingsView& settings, const ToolOptions& options) {
    std::string text = "kestroved\n";
    if (!daemon.answered)
        return text + "  " + daemon.problem + "\n";
    const UsageSummary& summary = daemon.summary;
    text += formatText("  %-16s %" PRId32 "\n", "billing day", summary.billDay);
    text += formatText("  %-16s %s, %s\n", "wifi limit", limitShown(summary.wifiMonthlyLimit, options).c_str(),
                       alertText(summary.wifiAlerted).c_str());
    text += formatText("  %-16s %s, %s\n", "cellular limit", limitShown(summary.gprsMonthlyLimit, options).c_str(),
                       alertText(summary.gprsAlerted).c_str());
    // Compared only when the file was read; the billing day and both limits are checked, and any
    // difference points to `kestrovectl reload`.
    if (settings.status.state == ListStatus::State::read &&
        (summary.billDay != settings.read.billDay || summary.wifiMonthlyLimit != settings.read.wifiLimit ||
         summary.gprsMonthlyLimit != settings.read.gprsLimit))
        text += "  this differs from the settings file: 'kestrovectl reload' applies the file\n";
    return text;
}

nlohmann::json statusJson(const std::string& path, const ListStatus& status) {
    // "problem" appears only for an unreadable file, so JSON readers can tell "missing" from
    // "unreadable" by the "file" field alone.
    nlohmann::json object = {{"path", path}, {"file", stateName(status.state)}};
    if (status.state == ListStatus::State::unreadable)
        object["problem"] = status.problem;
    return object;
}

nlohmann::json sizeJson(platform::PropertyValue value, uint64_t bytes) {
    // The written form and kind, plus "bytes" holding the value as read, e.g.
    // {"type":"string","written":"5G","bytes":5368709120}.
    nlohmann::json object = writtenJson(value);
    object["bytes"] = bytes;
    return object;
}

nlohmann::json settingsJson(const SettingsView& settings) {
    nlohmann::json object = statusJson(settings.path, settings.status);
    if (settings.status.state != ListStatus::State::read)
        return object;
    const SettingsReading& read = settings.read;
    object["billingDay"] = writtenJson(read.billDayWritten);
    // The day as read is added into the same object as its written form, in the way sizeJson adds
    // "bytes".
    object["billingDay"]["day"] = read.billDay;
    object["wifiLimit"] = sizeJson(read.wifiLimitWritten, read.wifiLimit);
    object["cellularLimit"] = sizeJson(read.gprsLimitWritten, read.gprsLimit);
    return object;
}

nlohmann::json resetJson(const ResetView& reset) {
    nlohmann::json object = statusJson(reset.path, reset.status);
    if (reset.status.state != ListStatus::State::read)
        return object;
    const ResetRequestReading& read = reset.read;
    object["timestamp"] = timeJson(read.request.timestamp);
    object["wifi"] = sizeJson(read.wifiWritten, read.request.wifi);
    object["cellular"] = sizeJson(read.gprsWritten, read.request.gprs);
    object["hotspot"] = sizeJson(read.hotspotWritten, read.request.hotspot);
    object["ignored"] = read.ignored;
    object["bootTime"] = timeJson(reset.boot);
    // True only for ResetTiming::due; every other timing, including afterBoot, gives false.
    object["dueAtNextStart"] = reset.timing == ResetTiming::due;
    return object;
}

nlohmann::json daemonJson(const DaemonView& daemon) {
    if (!daemon.answered)
        return {{"answered", false}, {"problem", daemon.problem}};
    const UsageSummary& summary = daemon.summary;
    return {{"answered", true},
            {"billingDay", summary.billDay},
            {"wifiLimit", summary.wifiMonthlyLimit},
            {"cellularLimit", summary.gprsMonthlyLimit},
            {"wifiAlerted", summary.wifiAlerted != 0},
            {"cellularAlerted", summary.gprsAlerted != 0}};
}

// The settings list, a pending reset request, and what the daemon uses, as
// text or one JSON object. Unreadable files and an absent daemon are
// reported in the output: EXIT_OK.
int showSettings(bool json, const ToolOptions& options) {
    // All three sources are gathered before any output, and each failure is stored in its view
    // rather than returned, so one output always covers all three and the exit is EXIT_OK.
    SettingsView settings;
    readSettingsView(settings);
    ResetView reset;
    readResetView(reset);
    DaemonView daemon;
    askDaemon(daemon, options);
    if (json) {
        const nlohmann::json all = {
            {"settings", settingsJson(settings)}, {"resetRequest", resetJson(reset)}, {"daemon", daemonJson(daemon)}};
        std::printf("%s\n", all.dump(2).c_str());
        return EXIT_OK;
    }
    // Each section ends in a newline, so the extra "\n" between them leaves one blank line between
    // sections.
    std::printf("%s\n%s\n%s", settingsText(settings, options).c_str(), resetText(reset, options).c_str(),
                daemonText(daemon, settings, options).c_str());
    return EXIT_OK;
}

int runSettings(const Invocation& invocation) {
    return showSettings(invocation.has("--json"), invocation.options);
}

}  // namespace

const Command SETTINGS_COMMAND = {
    .name = "settings",
    .synopsis = "[--json]",
    .summary = "the settings, a pending reset request, and what the daemon uses",
    .help = "Shows the settings file (the billing day and limits as written, and what the\n"
            "daemon reads from them), a pending reset request and when the daemon applies\n"
            "it, and the billing day, limits and alerts the daemon is using.\n"
            "\n"
            "  --json   the same as one JSON object\n",
    .options = JSON_OPTION,
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runSettings,
};
