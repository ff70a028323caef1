/*
 * Works out whether systemd will start the daemon again after a clean exit. It names the service
 * unit from the process's /proc/PID/cgroup, then gets that unit's Restart= and RestartSec=, first
 * from `systemctl show` under a deadline and otherwise by layering the unit file and its drop-ins
 * as systemd would. serviceOutlook sorts the result into a ServiceOutlook, and outlookLine turns
 * that into text. The unit must be read while the process still runs, since its /proc entry goes
 * with it; the functions keep no shared state.
 */
#include "service_restart.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/platform.h"

// Handed to posix_spawn, so systemctl runs with this tool's own environment.
extern char** environ;

namespace {

// Strips spaces, tabs and carriage returns from both ends; the carriage return matters for unit
// files with CRLF line ends, because linesOf splits only at '\n'.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The views point into `text`, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// An empty value counts as "no", which is how a bare "Restart=" resets the setting. An unknown
// value returns false and leaves `restart` untouched.
bool readRestart(std::string_view value, std::string& restart) {
    static constexpr std::string_view KNOWN[] = {"no",          "always",   "on-success", "on-failure",
                                                 "on-abnormal", "on-abort", "on-watchdog"};
    if (value.empty())
        value = "no";
    if (std::find(std::begin(KNOWN), std::end(KNOWN), value) == std::end(KNOWN))
        return false;
    restart = value;
    return true;
}

// The unit of a control-group path: its one ".service" component. A path
// with two (a user's unit below "user@1000.service") belongs to a user's
// service manager, which the system's systemctl does not answer for.
std::optional<std::string> serviceOfPath(std::string_view path) {
    // The result starts as "" so that a path without a ".service" part means "no service", which
    // is kept apart from nullopt. The loop runs while start <= size so the part after the last '/'
    // is checked too. The length test (> 8) passes over a bare ".service". Example:
    // "/system.slice/kestroved.service" gives "kestroved.service".
    std::optional<std::string> unit = std::string();
    int services = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.size() > 8 && part.substr(part.size() - 8) == ".service") {
            ++services;
            unit = std::string(part);
        }
        start = end + 1;
    }
    if (services > 1)
        return std::nullopt;
    return unit;
}

// nullopt when the file cannot be opened or a read fails partway.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

// access() checks with the real user and group IDs, not the effective ones.
bool isExecutable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// A child's standard output, read until it ends or the deadline passes;
// nullopt unless the child exits with status 0 in time.
std::optional<std::string> outputOf(const std::vector<std::string>& arguments, double timeoutSeconds) {
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto descriptor 1 gives the child
    // its own copy of the write end, without that flag.
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and error go to /dev/null, so the child cannot wait for terminal input or
    // write into this tool's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    // argv[0] must be a full path, because posix_spawn does not search PATH.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once; otherwise read would never see end of file once the
    // child closes its output.
    close(channel[1]);
    if (spawned != 0) {
        close(channel[0]);
        return std::nullopt;
    }

    std::string output;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // duration_cast rounds down, so less than 1 ms left counts as the deadline passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd waiting{channel[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that times out (0) or fails ends the read with `complete` still false.
        if (ready <= 0)
            break;
        char block[4096];
        const ssize_t got = read(channel[0], block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        // Only read returning 0 (end of file) marks the output complete; an error leaves it
        // incomplete.
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        output.append(block, static_cast<size_t>(got));
    }
    close(channel[0]);
    // A child that has not finished its output in time is killed, so that the waitpid below
    // returns.
    if (!complete)
        kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

bool askSystemctl(const std::string& unit, double timeoutSeconds, RestartSetting& setting) {
    // Only the first executable candidate is asked; if it fails, the other path is not tried. The
    // "--" stops a unit name that begins with '-' from being read as an option.
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        const std::string systemctl = platform::hostPath(candidate);
        if (!isExecutable(systemctl))
            continue;
        const std::optional<std::string> shown =
            outputOf({systemctl, "--system", "--no-pager", "show", "--property=LoadState", "--property=Restart",
                      "--property=RestartUSec", "--", unit},
                     timeoutSeconds);
        return shown && restartFromShow(*shown, setting);
    }
    return false;
}

// The unit file as systemd finds it (the first of its system folders that
// holds one), then its drop-ins "UNIT.d/*.conf" in the order of their
// names, where a drop-in of an earlier folder hides one of the same name.
bool readUnitFiles(const std::string& unit, RestartSetting& setting) {
    // Folders in systemd's order of precedence. `main` is taken from the first folder whose file
    // can be read.
    static constexpr const char* FOLDERS[] = {"/etc/systemd/system", "/run/systemd/system",
                                              "/usr/local/lib/systemd/system", "/lib/systemd/system",
                                              "/usr/lib/systemd/system"};
    std::optional<std::string> main;
    std::map<std::string, std::string> dropIns;
    for (const char* folder : FOLDERS) {
        const std::string base = platform::hostPath(folder);
        if (!main)
            main = readWholeFile(base + "/" + unit);
        std::error_code error;
        // The error_code form turns a missing "UNIT.d" folder into an empty loop instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(base + "/" + unit + ".d", error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.substr(name.size() - 5) == ".conf")
                dropIns.emplace(name, entry.path().string());
        }
    }
    // The main file is applied first and each drop-in over it, so later assignments override
    // earlier ones. One drop-in that cannot be read or parsed fails the whole lookup.
    if (!main || !applyUnitFile(*main, setting))
        return false;
    for (const auto& [name, path] : dropIns) {
        const std::optional<std::string> text = readWholeFile(path);
        if (!text || !applyUnitFile(*text, setting))
            return false;
    }
    return true;
}

// Example: the default 0.1 s gives "at once", 5 gives "in about 5 s", and 90 gives "in about 2
// min" (lround(1.5) is 2).
std::string delayText(double seconds) {
    if (seconds < 0.5)
        return "at once";
    if (seconds < 90)
        return "in about " + std::to_string(std::lround(seconds)) + " s";
    return "in about " + std::to_string(std::lround(seconds / 60)) + " min";
}

}  // namespace

// Each line reads "hierarchy:controllers:path". Only the first two colons split it, so the path
// may hold more colons, and a line with fewer than two is skipped. The unified hierarchy is
// "0::/…" and the named one is "N:name=systemd:/…"; if a kind appears twice, the last line wins.
std::optional<std::string> serviceUnitOfCgroup(std::string_view cgroupText) {
    std::optional<std::string_view> unified;
    std::optional<std::string_view> named;
    for (const std::string_view line : linesOf(cgroupText)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view hierarchy = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (hierarchy == "0" && controllers.empty())
            unified = path;
        else if (controllers == "name=systemd")
            named = path;
    }
    // A hybrid layout lists both; the unified one is systemd's own.
    if (unified)
        return serviceOfPath(*unified);
    if (named)
        return serviceOfPath(*named);
    return std::nullopt;
}

// Adds up pairs of a number and an optional unit: "1min 30s" gives 60 + 30 = 90, as does
// "1min30s", because a unit name stops at a digit. A bare number counts as seconds, so "5" gives
// 5. Unit names are case-sensitive: "M" is a month, "m" a minute.
bool readTimeSpan(std::string_view text, double& seconds) {
    struct Unit {
        std::string_view name;
        double seconds;
    };
    static constexpr Unit UNITS[] = {
        {"us", 1e-6},       {"usec", 1e-6},      {"\xC2\xB5s", 1e-6},
        {"ms", 1e-3},       {"msec", 1e-3},      {"s", 1},
        {"sec", 1},         {"second", 1},       {"seconds", 1},
        {"m", 60},          {"min", 60},         {"minute", 60},
        {"minutes", 60},    {"h", 3600},         {"hr", 3600},
        {"hour", 3600},     {"hours", 3600},     {"d", 86400},
        {"day", 86400},     {"days", 86400},     {"w", 604800},
        {"week", 604800},   {"weeks", 604800},   {"M", 2629800},
        {"month", 2629800}, {"months", 2629800}, {"y", 31557600},
        {"year", 31557600}, {"years", 31557600},
    };
    text = trimmed(text);
    if (text.empty())
        return false;
    double total = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t numberStart = at;
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) != 0 || text[at] == '.'))
            ++at;
        const std::string number(text.substr(numberStart, at - numberStart));
        // The number must start with a digit and hold at most one '.'. This is why "infinity", a
        // sign or ".5" fails.
        if (number.empty() || number.front() == '.' || std::count(number.begin(), number.end(), '.') > 1)
            return false;
        while (at < text.size() && text[at] == ' ')
            ++at;
        const size_t unitStart = at;
        while (at < text.size() && text[at] != ' ' && std::isdigit(static_cast<unsigned char>(text[at])) == 0)
            ++at;
        const std::string_view unitName = text.substr(unitStart, at - unitStart);
        double scale = 1;
        if (!unitName.empty()) {
            const auto unit = std::find_if(std::begin(UNITS), std::end(UNITS),
                                           [&](const Unit& candidate) { return candidate.name == unitName; });
            if (unit == std::end(UNITS))
                return false;
            scale = unit->seconds;
        }
        total += std::strtod(number.c_str(), nullptr) * scale;
        while (at < text.size() && text[at] == ' ')
            ++at;
    }
    seconds = total;
    return true;
}

// A key that appears more than once keeps its last value. The values are parsed into a local copy,
// so `setting` changes only when everything reads well.
bool restartFromShow(std::string_view showOutput, RestartSetting& setting) {
    std::optional<std::string_view> loadState;
    std::optional<std::string_view> restart;
    std::optional<std::string_view> delay;
    for (const std::string_view line : linesOf(showOutput)) {
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "LoadState")
            loadState = value;
        else if (key == "Restart")
            restart = value;
        else if (key == "RestartUSec")
            delay = value;
    }
    RestartSetting shown;
    // A missing LoadState compares unequal to "loaded" and fails. An empty Restart is refused
    // here, even though readRestart would accept it as "no".
    if (loadState != "loaded" || !restart || !delay || restart->empty() || !readRestart(*restart, shown.restart) ||
        !readTimeSpan(*delay, shown.delaySeconds))
        return false;
    setting = shown;
    return true;
}

// Sections switch on a line that starts with '['. Only an exact "[Service]" turns reading on, and
// keys outside it are ignored. Applying the main file and then each drop-in to one `setting` gives
// the later file the last word. On failure, `setting` may already be partly changed.
bool applyUnitFile(std::string_view unitText, RestartSetting& setting) {
    bool inService = false;
    for (std::string_view line : linesOf(unitText)) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            inService = line == "[Service]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inService || equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Restart" && !readRestart(value, setting.restart))
            return false;
        if (key == "RestartSec") {
            // An empty RestartSec= resets the delay to the struct's default of 0.1 s.
            if (value.empty())
                setting.delaySeconds = RestartSetting().delaySeconds;
            else if (!readTimeSpan(value, setting.delaySeconds))
                return false;
        }
    }
    return true;
}

// Any other accepted value, such as "on-failure", "on-abnormal" or "no", leaves a process that
// exited with status 0 stopped.
bool restartsCleanExit(std::string_view restart) {
    return restart == "always" || restart == "on-success";
}

// The cgroup file is read through platform::hostPath, so a test root can supply it.
std::optional<std::string> serviceUnitOfProcess(pid_t pid) {
    const std::optional<std::string> text =
        readWholeFile(platform::hostPath("/proc/" + std::to_string(pid) + "/cgroup"));
    if (!text)
        return std::nullopt;
    return serviceUnitOfCgroup(*text);
}

ServiceOutlook serviceOutlook(const std::optional<std::string>& unit, double timeoutSeconds) {
    ServiceOutlook outlook;
    // nullopt (the unit could not be read) stays `unknown` with no unit name, while "" means the
    // daemon ran under no service.
    if (!unit)
        return outlook;
    if (unit->empty()) {
        outlook.kind = ServiceOutlook::Kind::noService;
        return outlook;
    }
    outlook.unit = *unit;
    if (!askSystemctl(*unit, timeoutSeconds, outlook.setting)) {
        // Resets to systemd's defaults before the unit files are layered over them, so nothing
        // from the failed systemctl attempt remains.
        outlook.setting = RestartSetting();
        if (!readUnitFiles(*unit, outlook.setting))
            return outlook;
    }
    outlook.kind = restartsCleanExit(outlook.setting.restart) ? ServiceOutlook::Kind::restarts
                                                              : ServiceOutlook::Kind::staysStopped;
    return outlook;
}

// Example: for "kestroved.service" with Restart=always and a 5 s delay, this gives
// "kestroved.service starts it again in about 5 s" followed by the line with the stop command.
std::string outlookLine(const ServiceOutlook& outlook) {
    switch (outlook.kind) {
    case ServiceOutlook::Kind::restarts:
        return outlook.unit + " starts it again " + delayText(outlook.setting.delaySeconds) +
               "\nto keep it stopped: systemctl stop " + outlook.unit;
    case ServiceOutlook::Kind::staysStopped:
        return "it stays stopped: " + outlook.unit + " has Restart=" + outlook.setting.restart +
               "\nto start it again: systemctl start " + outlook.unit;
    case ServiceOutlook::Kind::noService:
        return "it stays stopped: it did not run as a systemd service";
    case ServiceOutlook::Kind::unknown:
        break;
    }
    if (!outlook.unit.empty())
        return "whether " + outlook.unit + " starts it again could not be found out";
    return "whether a service starts it again cannot be told from here";
}
