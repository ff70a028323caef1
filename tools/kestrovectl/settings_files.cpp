#include "settings_files.h"
#include "common/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "control_client.h"
#include "common/control_protocol.h"
#include "platform/platform.h"
#include "property_list_file.h"
#include "settings/property_values.h"
#include "settings/settings.h"
#include "output_format.h"

namespace {

constexpr int32_t LAST_BILLING_DAY = 31;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The folder and the name of one of the phone's file paths.
std::string folderOf(std::string_view phonePath) {
    return std::string(phonePath.substr(0, phonePath.rfind('/')));
}

const char* nameOf(const char* phonePath) {
    return std::strrchr(phonePath, '/') + 1;
}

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

std::string limitShown(uint64_t bytes, const ToolOptions& options) {
    return bytes == 0 ? std::string("no limit") : fullSize(bytes, options);
}

// --- set ---------------------------------------------------------------

// The daemon's settings after a reload, as the lines of `set` show them.
void printInForce(const UsageSummary& summary, const ToolOptions& options) {
    std::printf("kestroved applied them; now in force:\n"
                "  billing day      %" PRId32 "\n"
                "  wifi limit       %s\n"
                "  cellular limit   %s\n",
                summary.billDay, limitShown(summary.wifiMonthlyLimit, options).c_str(),
                limitShown(summary.gprsMonthlyLimit, options).c_str());
}

// Has the daemon read the settings again and says what came of it.
int reloadAndReport(const ToolOptions& options) {
    installCleanupOnSignals();
    ControlClient client;
    std::string error;
    if (!client.open(error))
        return fail(error);
    if (!client.send(CMD_RELOAD_SETTINGS, options.timeoutSeconds, error)) {
        if (!client.daemonAbsent())
            return fail(error);
        std::printf("kestroved is not running; it reads the settings when it starts\n");
        return EXIT_OK;
    }
    std::vector<uint8_t> reply;
    size_t length = 0;
    if (!client.receive(options.timeoutSeconds, 64, reply, length, error))
        return fail(error + "; the settings are written and are read at the next reload or start");
    if (length != sizeof(int32_t))
        return fail("the reply to the reload is " + std::to_string(length) + " bytes long, not 4");
    int32_t result;
    std::memcpy(&result, reply.data(), sizeof result);
    if (result == -1)
        return fail("kestroved kept its previous settings: it could not rebuild the billing periods from its usage "
                    "log for the new billing day (a log without usage, or a damaged one). The file stays written; "
                    "kestroved reads it again at the next reload or start");
    if (result != 0)
        return fail("kestroved answered the reload with " + std::to_string(result) + ", neither 0 nor -1");

    UsageSummary summary;
    if (!client.fetchSummary(options.timeoutSeconds, summary, error)) {
        std::printf("kestroved applied them\n");
        std::fprintf(stderr, "kestrovectl: what is in force is unknown: %s\n", error.c_str());
        return EXIT_OK;
    }
    printInForce(summary, options);
    return EXIT_OK;
}

// --- settings ----------------------------------------------------------

// How a value stands in a list, for the reader.
std::string writtenText(platform::PropertyValue value) {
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
    return "a value that is neither a string nor a number";
}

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
    enum class State { read, missing, unreadable } state = State::missing;
    std::string problem;  // when unreadable
};

const char* stateName(ListStatus::State state) {
    switch (state) {
    case ListStatus::State::read: return "read";
    case ListStatus::State::missing: return "missing";
    case ListStatus::State::unreadable: return "unreadable";
    }
    return "";
}

// Why the daemon's reader gave nothing for the file at `path`, which the
// same reader opened relative to `folderFd` (AT_FDCWD for a whole path).
ListStatus statusOfUnloaded(int folderFd, const char* path, const std::string& shownPath, bool noFollow) {
    ListStatus status;
    struct stat file;
    if (fstatat(folderFd, path, &file, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0 && errno == ENOENT)
        return status;
    status.state = ListStatus::State::unreadable;
    const int fd = openat(folderFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        status.problem = errno == ELOOP ? shownPath + " is a symbolic link, which kestroved does not follow"
                                        : "cannot read " + shownPath + ": " + std::strerror(errno);
        return status;
    }
    close(fd);
    status.problem = shownPath + " cannot be read as a property-list dictionary";
    return status;
}

// The settings list as the daemon reads it.
struct SettingsView {
    std::string path;
    ListStatus status;
    platform::PropertyList list;
    int32_t billDay = 1;
    uint64_t wifiLimit = 0;
    uint64_t gprsLimit = 0;
};

void readSettingsView(SettingsView& view) {
    view.path = platform::hostPath(SETTINGS_PLIST_PATH);
    view.list = platform::loadPropertyList(view.path);
    if (!view.list) {
        view.status = statusOfUnloaded(AT_FDCWD, view.path.c_str(), view.path, false);
        return;
    }
    view.status.state = ListStatus::State::read;
    view.billDay = billDayOf(view.list);
    view.wifiLimit = sizeFigureOf(view.list.value(WIFI_LIMIT_KEY));
    view.gprsLimit = sizeFigureOf(view.list.value(GPRS_LIMIT_KEY));
}

// The reset request as the daemon's start-up reads it.
struct ResetView {
    std::string path;
    ListStatus status;
    platform::PropertyList list;
    bool ignored = false;  // read, but its timestamp is of another type
    int32_t timestamp = 0;
    uint64_t wifi = 0;
    uint64_t gprs = 0;
    uint64_t hotspot = 0;
    int32_t boot = 0;
    bool due = false;
};

void readResetView(ResetView& view) {
    view.path = platform::hostPath(RESET_PLIST_PATH);
    const int folder = openDataFolder(false);
    if (folder < 0) {
        view.status = statusOfUnloaded(AT_FDCWD, platform::hostPath(DATA_FOLDER).c_str(),
                                       platform::hostPath(DATA_FOLDER), true);
        if (view.status.state == ListStatus::State::unreadable)
            view.status.problem = "cannot open the data folder " + platform::hostPath(DATA_FOLDER);
        return;
    }
    view.list = platform::loadPropertyListAt(folder, RESET_PLIST_NAME);
    if (!view.list)
        view.status = statusOfUnloaded(folder, RESET_PLIST_NAME, view.path, true);
    close(folder);
    if (!view.list)
        return;
    view.status.state = ListStatus::State::read;
    // Start-up's own reading and its own test of whether the request is due.
    ResetRequest request;
    view.ignored = !readResetRequestList(view.list, request);
    view.timestamp = request.timestamp;
    view.wifi = request.wifi;
    view.gprs = request.gprs;
    view.hotspot = request.hotspot;
    view.boot = bootTime();
    view.due = resetRequestDue(request);
}

struct DaemonView {
    bool answered = false;
    std::string problem;
    UsageSummary summary{};
};

void askDaemon(DaemonView& view, const ToolOptions& options) {
    installCleanupOnSignals();
    ControlClient client;
    view.answered =
        client.open(view.problem) && client.fetchSummary(options.timeoutSeconds, view.summary, view.problem);
}

std::string dueText(const ResetView& view) {
    if (view.ignored)
        return "never: its timestamp is neither a number nor a string, so kestroved ignores the request";
    if (view.due)
        return "at kestroved's next start: the request predates this boot";
    if (view.boot == 0)
        return "not while the boot time cannot be learnt";
    if (view.timestamp < 0)
        return "never: a negative time is never before a boot";
    return "at kestroved's first start after the next boot";
}

std::string figureLine(const char* label, platform::PropertyValue value, uint64_t bytes, const ToolOptions& options) {
    return formatText("  %-16s %s, read as %s\n", label, writtenText(value).c_str(),
                      fullSize(bytes, options).c_str());
}

std::string limitLine(const char* label, platform::PropertyValue value, uint64_t bytes, const ToolOptions& options) {
    return formatText("  %-16s %s, read as %s\n", label, writtenText(value).c_str(),
                      limitShown(bytes, options).c_str());
}

std::string settingsText(const SettingsView& settings, const ToolOptions& options) {
    std::string text = "settings  " + settings.path + "\n";
    switch (settings.status.state) {
    case ListStatus::State::missing:
        return text + "  no file: kestroved keeps the billing day and limits it has\n";
    case ListStatus::State::unreadable:
        return text + "  " + settings.status.problem +
               "; kestroved ignores it and keeps the billing day and limits it has\n";
    case ListStatus::State::read:
        break;
    }
    text += formatText("  %-16s %s, read as day %" PRId32 "\n", "billing day",
                       writtenText(settings.list.value(BILL_DAY_KEY)).c_str(), settings.billDay);
    text += limitLine("wifi limit", settings.list.value(WIFI_LIMIT_KEY), settings.wifiLimit, options);
    text += limitLine("cellular limit", settings.list.value(GPRS_LIMIT_KEY), settings.gprsLimit, options);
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
    text += formatText("  %-16s %s\n", "requested at", localTimeText(reset.timestamp).c_str());
    text += figureLine("wifi", reset.list.value(RESET_WIFI_KEY), reset.wifi, options);
    text += figureLine("cellular", reset.list.value(RESET_GPRS_KEY), reset.gprs, options);
    text += figureLine("hotspot", reset.list.value(RESET_HOTSPOT_KEY), reset.hotspot, options);
    text += formatText("  %-16s %s\n", "applied", dueText(reset).c_str());
    return text;
}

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
    if (settings.status.state == ListStatus::State::read &&
        (summary.billDay != settings.billDay || summary.wifiMonthlyLimit != settings.wifiLimit ||
         summary.gprsMonthlyLimit != settings.gprsLimit))
        text += "  this differs from the settings file: 'kestrovectl reload' applies the file\n";
    return text;
}

nlohmann::json statusJson(const std::string& path, const ListStatus& status) {
    nlohmann::json object = {{"path", path}, {"file", stateName(status.state)}};
    if (status.state == ListStatus::State::unreadable)
        object["problem"] = status.problem;
    return object;
}

nlohmann::json sizeJson(platform::PropertyValue value, uint64_t bytes) {
    nlohmann::json object = writtenJson(value);
    object["bytes"] = bytes;
    return object;
}

nlohmann::json settingsJson(const SettingsView& settings) {
    nlohmann::json object = statusJson(settings.path, settings.status);
    if (settings.status.state != ListStatus::State::read)
        return object;
    object["billingDay"] = writtenJson(settings.list.value(BILL_DAY_KEY));
    object["billingDay"]["day"] = settings.billDay;
    object["wifiLimit"] = sizeJson(settings.list.value(WIFI_LIMIT_KEY), settings.wifiLimit);
    object["cellularLimit"] = sizeJson(settings.list.value(GPRS_LIMIT_KEY), settings.gprsLimit);
    return object;
}

nlohmann::json resetJson(const ResetView& reset) {
    nlohmann::json object = statusJson(reset.path, reset.status);
    if (reset.status.state != ListStatus::State::read)
        return object;
    object["timestamp"] = timeJson(reset.timestamp);
    object["wifi"] = sizeJson(reset.list.value(RESET_WIFI_KEY), reset.wifi);
    object["cellular"] = sizeJson(reset.list.value(RESET_GPRS_KEY), reset.gprs);
    object["hotspot"] = sizeJson(reset.list.value(RESET_HOTSPOT_KEY), reset.hotspot);
    object["ignored"] = reset.ignored;
    object["bootTime"] = timeJson(reset.boot);
    object["dueAtNextStart"] = reset.due;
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

}  // namespace

bool readSizeArgument(const std::string& given, bool noneAllowed, SizeArgument& size, std::string& problem) {
    if (noneAllowed && given == "none") {
        size = SizeArgument{};
        return true;
    }
    const char* at = given.c_str();
    while (isSizeBlank(*at))
        ++at;
    if (*at == '+' || *at == '-') {
        problem = "a size takes no sign";
        return false;
    }
    // The same steps as the daemon's parser, to learn where it stops and
    // whether the bytes wrap.
    const char* digits = at;
    uint64_t whole = 0;
    bool wraps = false;
    for (; isDigit(*at); ++at) {
        const auto digit = static_cast<uint64_t>(*at - '0');
        wraps = wraps || whole > (std::numeric_limits<uint64_t>::max() - digit) / 10;
        whole = whole * 10 + digit;
    }
    const char* point = *at == '.' ? at : nullptr;
    if (point != nullptr) {
        for (++at; isDigit(*at); ++at) {
        }
    }
    if (at == digits || (point == digits && at == point + 1)) {
        problem = "a size needs digits";
        return false;
    }
    const int shift = sizeSuffixShift(*at);
    if (shift >= 0)
        ++at;
    if (*at != '\0') {
        problem = std::strchr("kmgtpe", *at) != nullptr && at[1] == '\0'
                      ? std::string("the units are upper-case letters: K, M, G, T, P, E")
                      : inQuotes(at) + " is not part of a size";
        return false;
    }
    if (point != nullptr && shift < 0) {
        problem = "a fraction needs a unit (K, M, G, T, P or E)";
        return false;
    }
    if (shift >= 0) {
        // The fraction's share ("0.5K" of "1.5K"), as the parser adds it.
        const uint64_t part = point != nullptr ? parseSizeValue(("0" + std::string(point, at)).c_str()) : 0;
        const uint64_t most = std::numeric_limits<uint64_t>::max();
        wraps = wraps || whole > (most >> shift) || (whole << shift) > most - part;
    }
    if (wraps) {
        problem = "more bytes than 64 bits hold";
        return false;
    }
    size.bytes = parseSizeValue(given.c_str());
    size.text = size.bytes == 0 ? "0" : given;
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

int writeSettings(const std::vector<SettingChange>& changes, const ToolOptions& options) {
    ListFolder folder;
    std::string error;
    if (!folder.open(platform::hostPath(folderOf(SETTINGS_PLIST_PATH)), false, error))
        return fail(error);
    const char* name = nameOf(SETTINGS_PLIST_PATH);
    PlistTree settings;
    ExistingList existing;
    if (!readListForEdit(folder, name, settings, existing, error))
        return fail(error);
    std::string changed;
    for (const SettingChange& change : changes) {
        const SettingNames& names = namesOf(change.setting);
        plist_dict_set_item(settings.get(), names.key, plist_new_string(change.text.c_str()));
        changed += std::string(changed.empty() ? "" : ", ") + names.label + " " + inQuotes(change.text);
    }
    if (!replaceWithXml(folder, name, settings.get(), error))
        return fail(error);
    std::printf("%s %s: %s%s\n", existing.present ? "updated" : "created", folder.pathOf(name).c_str(),
                changed.c_str(), existing.binary ? " (the binary list is now XML)" : "");
    std::fflush(stdout);
    return reloadAndReport(options);
}

int writeResetRequest(const ResetFigures& figures, const ToolOptions& options) {
    ListFolder folder;
    std::string error;
    if (!folder.open(platform::hostPath(DATA_FOLDER), true, error))
        return fail(error);
    // The request it replaces, as start-up would read it.
    struct stat old;
    const bool replacing = fstatat(folder.fd(), RESET_PLIST_NAME, &old, AT_SYMLINK_NOFOLLOW) == 0;
    const platform::PropertyList previous = platform::loadPropertyListAt(folder.fd(), RESET_PLIST_NAME);

    const int32_t now = platform::currentTime();
    // In the key order the phone's front end writes them.
    const PlistTree request(plist_new_dict());
    plist_dict_set_item(request.get(), RESET_GPRS_KEY, plist_new_string(figures.cellular.text.c_str()));
    plist_dict_set_item(request.get(), RESET_HOTSPOT_KEY, plist_new_string(figures.hotspot.text.c_str()));
    plist_dict_set_item(request.get(), RESET_TIMESTAMP_KEY, plist_new_uint(static_cast<uint64_t>(int64_t{now})));
    plist_dict_set_item(request.get(), RESET_WIFI_KEY, plist_new_string(figures.wifi.text.c_str()));
    if (!replaceWithXml(folder, RESET_PLIST_NAME, request.get(), error))
        return fail(error);

    std::printf("reset request written to %s\n", folder.pathOf(RESET_PLIST_NAME).c_str());
    if (replacing && previous && platform::kindOf(previous.value(RESET_TIMESTAMP_KEY)) != platform::PropertyKind::absent)
        std::printf("  it replaces the request of %s\n",
                    localTimeText(platform::integerValue(previous.value(RESET_TIMESTAMP_KEY))).c_str());
    else if (replacing)
        std::printf("  it replaces the file that was there\n");
    std::printf("  %-16s %s\n", "requested at", localTimeText(now).c_str());
    const std::pair<const char*, const SizeArgument*> lines[] = {
        {"wifi", &figures.wifi}, {"cellular", &figures.cellular}, {"hotspot", &figures.hotspot}};
    for (const auto& [label, figure] : lines)
        std::printf("  %-16s %s\n", label, fullSize(figure->bytes, options).c_str());
    std::printf("Nothing changes now: at its first start after the next boot, kestroved wipes\n"
                "the recorded usage and starts again from these figures (a request is due\n"
                "only once it predates the boot).\n");
    return EXIT_OK;
}

int showSettings(bool json, const ToolOptions& options) {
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
    std::printf("%s\n%s\n%s", settingsText(settings, options).c_str(), resetText(reset, options).c_str(),
                daemonText(daemon, settings, options).c_str());
    return EXIT_OK;
}
