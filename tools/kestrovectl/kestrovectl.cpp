// kestrovectl: asks the running kestroved for its figures, reloads its
// settings or stops it over the control socket, shows the usage log and
// summary cache it leaves in its data folder, and writes the settings and
// the reset request that the phone's front end would write.
//
// Exit status: 0 done, 1 no answer or another failure, 2 a bad command line.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounting/usage_summary.h"
#include "control_client.h"
#include "common/control_protocol.h"
#include "data_files.h"
#include "history.h"
#include "platform/platform.h"
#include "settings_files.h"
#include "summary_format.h"
#include "tool_options.h"

namespace {

// Defaults and ranges for --every and --timeout: MAX_SECONDS bounds both, MIN_WATCH_SECONDS only
// --every.
constexpr double DEFAULT_WATCH_SECONDS = 2.0;
constexpr double MAX_SECONDS = 86400.0;
constexpr double MIN_WATCH_SECONDS = 0.1;
// Matches the five-digit limit in parseCount, so 10000 is the largest count accepted.
constexpr long MAX_HISTORY_COUNT = 10000;

// One entry of the help; name is also what findCommand matches on the command line.
struct CommandHelp {
    const char* name;
    const char* synopsis;  // the command's own options
    const char* line;      // one line for the overview
    const char* text;      // the rest of its --help
};

// The overview lists commands in this order. An entry with empty text, as help's, gets only its
// usage line and the global options line.
const CommandHelp COMMANDS[] = {
    {"summary", "[--full | --json]", "the daemon's usage summary as a table",
     "Asks the daemon for its usage summary: today, this week, this billing period\n"
     "and all time per category, the monthly limits and how much of them is used.\n"
     "\n"
     "  --full   every field of the record\n"
     "  --json   the whole record as one JSON object\n"},
    {"watch", "[--every SECONDS]", "the summary table, refreshed, with the current rates",
     "Shows the summary table again every SECONDS (default 2) with the receive and\n"
     "send rate of each category since the last refresh, until interrupted.\n"
     "\n"
     "  --every SECONDS   time between refreshes, 0.1 to 86400\n"},
    {"history", "[--hours N | --days N | --periods N] [--json | --svg FILE] [--log FILE]",
     "usage per hour, day or billing period from the usage log",
     "Reads the usage log and shows the last N local hours, local days or billing\n"
     "periods (default: 14 days), the current one included.\n"
     "\n"
     "  --hours N, --days N, --periods N   the unit and how many, N from 1 to 10000\n"
     "  --json        the rows as JSON\n"
     "  --svg FILE    the rows as an SVG bar chart written to FILE\n"
     "  --log FILE    read this usage log in place of the data folder's\n"},
    {"log", "[--json] [FILE]", "decode the usage log",
     "Decodes the usage log (default: the data folder's 00001.dat): its header, a\n"
     "line per record, whatever the daemon would read differently, and the totals.\n"
     "\n"
     "  --json   the same as one JSON object\n"},
    {"cache", "[--json] [FILE]", "decode the summary cache",
     "Decodes a summary cache (default: the data folder's cache) and says whether\n"
     "the daemon would accept it at start-up.\n"
     "\n"
     "  --json   the same as one JSON object\n"},
    {"set", "SETTING VALUE [SETTING VALUE ...]", "write the billing day or a monthly limit, then reload",
     "Writes settings into the settings file, keeping every other key and value in\n"
     "it, and has the daemon reload them:\n"
     "\n"
     "  billing-day N         the day of the month that billing periods start, 1 to 31\n"
     "  wifi-limit SIZE       the monthly wifi limit\n"
     "  cellular-limit SIZE   the monthly cellular limit\n"
     "\n"
     "Several pairs are written in one replacement of the file. SIZE is a byte count\n"
     "with an optional unit K, M, G, T, P or E (powers of 1024) and a fraction only\n"
     "with a unit: 500M, 1.5G, 1048576; \"none\" or 0 is no limit. Writing needs\n"
     "write access to the file's folder (the group kestrove).\n"},
    {"reset", "[--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]", "ask for the usage to be wiped after the next boot",
     "Writes a reset request, stamped now, into the data folder in place of any\n"
     "request there. Nothing changes at once: at its first start after the next\n"
     "boot, the daemon wipes the recorded usage and starts again from these\n"
     "figures, 0 for those not given.\n"
     "\n"
     "  --wifi SIZE, --cellular SIZE, --hotspot SIZE   the starting figures\n"},
    {"settings", "[--json]", "the settings, a pending reset request, and what the daemon uses",
     "Shows the settings file (the billing day and limits as written, and what the\n"
     "daemon reads from them), a pending reset request and when the daemon applies\n"
     "it, and the billing day, limits and alerts the daemon is using.\n"
     "\n"
     "  --json   the same as one JSON object\n"},
    {"reload", "", "make the daemon reload its settings",
     "Asks the daemon to reload its settings and prints its result; the exit status\n"
     "is 0 only when the settings were loaded.\n"},
    {"stop", "", "stop the daemon and wait until it has ended",
     "Asks the daemon to stop and returns once its process has ended, so that its\n"
     "usage log and summary cache are complete.\n"},
    {"help", "[COMMAND]", "this overview, or the help of COMMAND", ""},
};

// An exact, case-sensitive match; null for an unknown name, which main reports before any command
// runs.
const CommandHelp* findCommand(std::string_view name) {
    for (const CommandHelp& command : COMMANDS) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

void printOverview() {
    std::printf("usage: kestrovectl [--root DIR] [--timeout SECONDS] [--bytes] COMMAND [OPTIONS]\n"
                "       kestrovectl help [COMMAND] | kestrovectl COMMAND --help\n"
                "\n"
                "commands:\n");
    // %-9s pads each name to nine columns so that the one-line descriptions line up; the longest
    // name, settings, has eight characters.
    for (const CommandHelp& command : COMMANDS)
        std::printf("  %-9s %s\n", command.name, command.line);
    std::printf("\n"
                "options, before or after the command:\n"
                "  --root DIR         the phone's paths lie below DIR (a test or sandbox root)\n"
                "  --timeout SECONDS  how long to wait for the daemon (default %g)\n"
                "  --bytes            exact byte counts in place of KiB, MiB, GiB\n"
                "\n"
                "exit status: 0 done, 1 failed, 2 a bad command line\n",
                DEFAULT_TIMEOUT_SECONDS);
}

void printCommandHelp(const CommandHelp& command) {
    // An empty synopsis drops the space after the name, and an empty text drops the blank line
    // before the global options line.
    std::printf("usage: kestrovectl [GLOBAL OPTIONS] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "",
                command.synopsis, command.text);
    std::printf("%sglobal options: --root DIR, --timeout SECONDS, --bytes (see kestrovectl --help)\n",
                *command.text ? "\n" : "");
}

// A bad command line: the problem in one line, then where help is.
int usageError(const std::string& problem, const std::string& command = "") {
    std::fprintf(stderr, "kestrovectl: %s\n", problem.c_str());
    // Once a command is known, the hint points at its own help, e.g. 'kestrovectl watch --help'.
    std::fprintf(stderr, "kestrovectl: see 'kestrovectl %s--help'\n", command.empty() ? "" : (command + " ").c_str());
    return EXIT_USAGE;
}

bool parseSeconds(const std::string& text, double minimum, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The negated test also refuses NaN, since every comparison with NaN is false, and value > 0
    // refuses 0 even when minimum is 0. strtod's ERANGE refuses values such as 1e-400, and "inf"
    // fails the MAX_SECONDS bound. For --every, 0.05 falls below minimum 0.1.
    if (text.empty() || errno != 0 || *end != '\0' || !(value >= minimum && value > 0) || value > MAX_SECONDS)
        return false;
    seconds = value;
    return true;
}

bool parseCount(const std::string& text, int& count) {
    // Digits only and at most five, so strtol cannot overflow and "+5" or " 5" are refused;
    // leading zeros pass, so "00014" gives 14.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > MAX_HISTORY_COUNT)
        return false;
    count = static_cast<int>(value);
    return true;
}

// The command line with the global options taken out.
struct CommandLine {
    std::string command;
    std::vector<std::string> arguments;  // the command's own, "--" kept
    // Set by --help or -h among the global options; main then prints help instead of running the
    // command.
    bool help = false;
    // Filled by parseGlobal from --timeout and --bytes and handed to every command.
    ToolOptions options;
};

// Splits "--name=value" into its parts; false when there is no "=".
bool splitInline(const std::string& argument, std::string& name, std::string& value) {
    const size_t equals = argument.find('=');
    // Splits only arguments that start with "--", at the first "=": "--root=/a=b" gives "--root"
    // and "/a=b".
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos)
        return false;
    name = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    return true;
}

// Takes the global options from anywhere on the line. Returns EXIT_OK, or
// the status of a usage error already reported.
int parseGlobal(int argc, char** argv, CommandLine& line) {
    // Turns true at the first "--" after the command. From there every argument, even --root, goes
    // to the command unchanged.
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (optionsEnded) {
            line.arguments.push_back(argument);
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        std::string inlineValue;
        if (splitInline(argument, name, inlineValue))
            value = inlineValue;

        if (name == "--root" || name == "--timeout") {
            if (!value && i + 1 >= argc)
                return usageError(name + " needs a value", line.command);
            // A separate value is the next argument taken as it is, even when it starts with "-":
            // 'kestrovectl --root --bytes' uses "--bytes" as the root.
            const std::string given = value ? *value : argv[++i];
            if (name == "--root") {
                if (given.empty())
                    return usageError("--root needs a folder", line.command);
                // Takes effect at once, before any command runs.
                platform::setHostRoot(given);
            } else if (!parseSeconds(given, 0, line.options.timeoutSeconds)) {
                // parseSeconds with minimum 0 still refuses 0 itself, so the timeout is always
                // above 0.
                return usageError("--timeout wants seconds above 0 up to 86400, not \"" + given + "\"", line.command);
            }
        } else if (name == "--bytes") {
            if (value)
                return usageError("--bytes takes no value", line.command);
            line.options.bytes = true;
        } else if (argument == "--help" || argument == "-h") {
            line.help = true;
        } else if (line.command.empty()) {
            // The first bare word is the command; a lone "-" passes here as a command name, which
            // main then reports as unknown.
            if (argument.size() > 1 && argument[0] == '-')
                return usageError("unknown option " + argument);
            line.command = argument;
        } else {
            // "--" is kept among the arguments so that parseCommandOptions also sees where options
            // end.
            optionsEnded = argument == "--";
            line.arguments.push_back(argument);
        }
    }
    return EXIT_OK;
}

struct OptionSpec {
    const char* name;
    const char* value;  // what its value is called; null for a flag
};

// Options in the order given, each at most once, since parseCommandOptions refuses repeats;
// operands are the arguments that are not options.
struct ParsedOptions {
    std::vector<std::pair<std::string, std::string>> given;  // name, value
    std::vector<std::string> operands;

    bool has(std::string_view name) const {
        for (const auto& option : given) {
            if (option.first == name)
                return true;
        }
        return false;
    }
    // Empty both for a flag and for an option not given; has tells the two apart.
    std::string valueOf(std::string_view name) const {
        for (const auto& option : given) {
            if (option.first == name)
                return option.second;
        }
        return "";
    }
};

// Reads a command's own arguments against its options. Returns EXIT_OK, or
// the status of a usage error already reported.
int parseCommandOptions(const std::string& command, const std::vector<std::string>& arguments,
                        const std::vector<OptionSpec>& specs, size_t maxOperands, ParsedOptions& parsed) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-", an empty argument, anything not starting with "-", and everything after "--"
        // count as operands.
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            // An operand beyond maxOperands is refused. With 0 the message names the command; with
            // 1 it speaks of FILE, as log and cache take one.
            if (parsed.operands.size() == maxOperands) {
                return usageError(maxOperands == 0 ? command + " takes no operand, not \"" + argument + "\""
                                                   : "one FILE at most, not also \"" + argument + "\"",
                                  command);
            }
            parsed.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = argument;
        std::string inlineValue;
        const bool hasInline = splitInline(argument, name, inlineValue);
        const OptionSpec* spec = nullptr;
        // Names match whole, so "--js" does not stand for "--json".
        for (const OptionSpec& candidate : specs) {
            if (name == candidate.name)
                spec = &candidate;
        }
        if (spec == nullptr)
            return usageError("unknown option " + name + " for " + command, command);
        // A repeat is refused even when its value is the same.
        if (parsed.has(name))
            return usageError(name + " is given twice", command);
        if (spec->value == nullptr) {
            if (hasInline)
                return usageError(name + " takes no value", command);
            parsed.given.emplace_back(name, "");
            continue;
        }
        if (!hasInline && i + 1 >= arguments.size())
            return usageError(name + " needs a value (" + spec->value + ")", command);
        // A separate value is the next argument as it is, so 'history --svg --json' takes "--json"
        // as the FILE and leaves --json unset.
        parsed.given.emplace_back(name, hasInline ? inlineValue : arguments[++i]);
    }
    return EXIT_OK;
}

// "--a and --b exclude each other" when more than one of `names` is given.
int exclusive(const std::string& command, const ParsedOptions& parsed, const std::vector<const char*>& names) {
    std::vector<const char*> present;
    for (const char* name : names) {
        if (parsed.has(name))
            present.push_back(name);
    }
    if (present.size() <= 1)
        return EXIT_OK;
    // Names the first two present in the order of `names`, not in the order of the command line.
    return usageError(std::string(present[0]) + " and " + present[1] + " exclude each other", command);
}

// Sends one request from `client` and waits for its reply of at most `limit` bytes.
bool ask(ControlClient& client, uint16_t command, const ToolOptions& options, size_t limit,
         std::vector<uint8_t>& reply, size_t& length, std::string& error) {
    // Both directions use the one timeout from --timeout, and no reply is read after a failed
    // send.
    return client.send(command, options.timeoutSeconds, error) &&
           client.receive(options.timeoutSeconds, limit, reply, length, error);
}

int commandSummary(const CommandLine& line) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments, {{"--full", nullptr}, {"--json", nullptr}}, 0,
                                         parsed);
        status != EXIT_OK)
        return status;
    // --full and --json choose different outputs, so only one may be given; with neither, the
    // table is printed.
    if (int status = exclusive(line.command, parsed, {"--full", "--json"}); status != EXIT_OK)
        return status;

    installCleanupOnSignals();
    ControlClient client;
    UsageSummary summary;
    std::string error;
    if (!client.open(error) || !client.fetchSummary(line.options.timeoutSeconds, summary, error))
        return fail(error);
    if (parsed.has("--json"))
        std::printf("%s\n", summaryJson(summary).dump(2).c_str());
    else if (parsed.has("--full"))
        std::fputs(formatSummaryFull(summary, line.options).c_str(), stdout);
    else
        std::fputs(formatSummaryTable(summary, line.options).c_str(), stdout);
    return EXIT_OK;
}

// Seconds between two summaries by the daemon's own clock, which read their
// counters; when both fell in one second, the time between their replies.
double secondsBetween(const UsageSummary& before, const UsageSummary& after, double replyGap) {
    // The difference is taken in 64 bits. Sample times 100 and 103 give 3 seconds; equal times, or
    // a later time that is not greater, give the measured gap between the replies.
    const int64_t seconds = int64_t{after.sampleTime} - before.sampleTime;
    return seconds > 0 ? static_cast<double>(seconds) : replyGap;
}

int commandWatch(const CommandLine& line) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments, {{"--every", "SECONDS"}}, 0, parsed);
        status != EXIT_OK)
        return status;
    double every = DEFAULT_WATCH_SECONDS;
    if (parsed.has("--every") && !parseSeconds(parsed.valueOf("--every"), MIN_WATCH_SECONDS, every))
        return usageError("--every wants seconds from 0.1 to 86400, not \"" + parsed.valueOf("--every") + "\"",
                          line.command);

    stopOnSignals();
    ControlClient client;
    std::string error;
    if (!client.open(error))
        return fail(error);
    // Only a terminal gets the clear-screen sequence; piped output gets each refresh appended
    // after a blank line.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    std::optional<UsageSummary> previous;
    std::chrono::steady_clock::time_point previousReply;
    do {
        client.discardQueued();
        UsageSummary summary;
        if (!client.fetchSummary(line.options.timeoutSeconds, summary, error)) {
            // A stop signal ends the loop quietly rather than as a failure.
            if (stopSignalled())
                break;
            // Nothing to watch at all; a daemon that stops answering later
            // is reported and asked again.
            if (!previous)
                return fail(error);
            std::fprintf(stderr, "kestrovectl: %s\n", error.c_str());
            // continue in a do-while goes to the condition, so a retry still waits `every`
            // seconds. previous is kept, so the next rates span the failed round.
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // ANSI sequences: move the cursor home, then clear the screen.
        std::string screen = terminal ? "\x1b[H\x1b[2J" : "";
        screen += formatSummaryTable(summary, line.options) + "\n";
        if (previous) {
            // Steady-clock time between the two replies; secondsBetween uses it only when both
            // samples fall in one second.
            const double gap = std::chrono::duration<double>(now - previousReply).count();
            screen += formatRates(*previous, summary, secondsBetween(*previous, summary, gap), line.options);
        } else {
            screen += "rates from the next refresh on\n";
        }
        if (!terminal)
            screen += "\n";
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
        previous = summary;
        previousReply = now;
    } while (pauseUnlessStopped(every));
    return EXIT_OK;
}

int commandHistory(const CommandLine& line) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments,
                                         {{"--hours", "N"},
                                          {"--days", "N"},
                                          {"--periods", "N"},
                                          {"--json", nullptr},
                                          {"--svg", "FILE"},
                                          {"--log", "FILE"}},
                                         0, parsed);
        status != EXIT_OK)
        return status;
    if (int status = exclusive(line.command, parsed, {"--hours", "--days", "--periods"}); status != EXIT_OK)
        return status;
    if (int status = exclusive(line.command, parsed, {"--json", "--svg"}); status != EXIT_OK)
        return status;

    // With no unit given, HistoryRequest's defaults apply: 14 days.
    HistoryRequest request;
    const std::pair<const char*, HistoryRequest::Unit> units[] = {
        {"--hours", HistoryRequest::Unit::hours},
        {"--days", HistoryRequest::Unit::days},
        {"--periods", HistoryRequest::Unit::periods},
    };
    // exclusive has already ensured that at most one of these is present, so at most one of them
    // sets the unit and count.
    for (const auto& [name, unit] : units) {
        if (!parsed.has(name))
            continue;
        if (!parseCount(parsed.valueOf(name), request.count))
            return usageError(std::string(name) + " wants a whole number from 1 to 10000, not \"" +
                                  parsed.valueOf(name) + "\"",
                              line.command);
        request.unit = unit;
    }
    request.json = parsed.has("--json");
    for (const char* name : {"--svg", "--log"}) {
        // An empty FILE is refused because an empty path in the request means no chart, or the
        // data folder's log.
        if (parsed.has(name) && parsed.valueOf(name).empty())
            return usageError(std::string(name) + " needs a file name", line.command);
    }
    request.svgPath = parsed.valueOf("--svg");
    request.logPath = parsed.valueOf("--log");
    return showHistory(request, line.options);
}

// log and cache: [--json] [FILE].
int commandDataFile(const CommandLine& line, int (*show)(const std::string&, bool, const ToolOptions&)) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments, {{"--json", nullptr}}, 1, parsed);
        status != EXIT_OK)
        return status;
    // The path stays empty when no FILE was given.
    const std::string path = parsed.operands.empty() ? std::string() : parsed.operands[0];
    return show(path, parsed.has("--json"), line.options);
}

// Commands without options of their own.
int noArguments(const CommandLine& line) {
    ParsedOptions parsed;
    // An empty option list with no operands allowed makes any argument a usage error.
    return parseCommandOptions(line.command, line.arguments, {}, 0, parsed);
}

int commandReload(const CommandLine& line) {
    if (int status = noArguments(line); status != EXIT_OK)
        return status;
    installCleanupOnSignals();
    ControlClient client;
    std::vector<uint8_t> reply;
    size_t length = 0;
    std::string error;
    // The reply may be at most 64 bytes, and it must be exactly one 32-bit result.
    if (!client.open(error) || !ask(client, CMD_RELOAD_SETTINGS, line.options, 64, reply, length, error))
        return fail(error);
    if (length != sizeof(int32_t))
        return fail("the reply is " + std::to_string(length) + " bytes long, not 4");
    int32_t result;
    // memcpy reads the result in this host's byte order, whatever the alignment of the reply
    // buffer.
    std::memcpy(&result, reply.data(), sizeof result);
    std::printf("reload result %" PRId32 " (%s)\n", result, result == 0 ? "settings loaded" : "failed");
    return result == 0 ? EXIT_OK : EXIT_FAILED;
}

// set SETTING VALUE [SETTING VALUE ...]
int commandSet(const CommandLine& line) {
    const std::string& command = line.command;
    std::vector<SettingChange> changes;
    std::vector<std::string> named;
    // Arguments come in pairs, and every pair is checked before writeSettings runs, so one bad
    // pair means nothing is written.
    for (size_t i = 0; i < line.arguments.size(); i += 2) {
        const std::string& name = line.arguments[i];
        Setting setting;
        // A word that looks like an option is refused before the setting lookup, so the message
        // speaks of an option, not a setting.
        if (!name.empty() && name[0] == '-')
            return usageError("unknown option " + name + " for set", command);
        if (!settingNamed(name, setting))
            return usageError("unknown setting \"" + name + "\" (billing-day, wifi-limit or cellular-limit)",
                              command);
        // named holds the names seen so far: 'set wifi-limit 1G wifi-limit 2G' is refused at the
        // second name, before its value is read.
        if (std::find(named.begin(), named.end(), name) != named.end())
            return usageError(name + " is given twice", command);
        named.push_back(name);
        // An odd count leaves the last name without a value, e.g. 'set billing-day'.
        if (i + 1 >= line.arguments.size())
            return usageError(name + " needs a value", command);
        const std::string& value = line.arguments[i + 1];
        std::string problem;
        SettingChange change{setting, ""};
        if (setting == Setting::billingDay) {
            int32_t day = 0;
            if (!readBillingDay(value, day, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            // The day is written as to_string of the parsed number, not as the text typed.
            change.text = std::to_string(day);
        } else {
            SizeArgument size;
            if (!readSizeArgument(value, true, size, problem))
                return usageError(name + " \"" + value + "\": " + problem, command);
            change.text = size.text;
        }
        changes.push_back(change);
    }
    // Reached only with no arguments at all, because any argument either adds a change or returns
    // an error above.
    if (changes.empty())
        return usageError("set needs a setting and its value: billing-day N, wifi-limit SIZE or cellular-limit SIZE",
                          command);
    return writeSettings(changes, line.options);
}

int commandReset(const CommandLine& line) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments,
                                         {{"--wifi", "SIZE"}, {"--cellular", "SIZE"}, {"--hotspot", "SIZE"}}, 0,
                                         parsed);
        status != EXIT_OK)
        return status;
    // Figures not given keep ResetFigures' defaults.
    ResetFigures figures;
    const std::pair<const char*, SizeArgument*> options[] = {
        {"--wifi", &figures.wifi}, {"--cellular", &figures.cellular}, {"--hotspot", &figures.hotspot}};
    for (const auto& [name, figure] : options) {
        std::string problem;
        if (parsed.has(name) && !readSizeArgument(parsed.valueOf(name), false, *figure, problem))
            return usageError(std::string(name) + " \"" + parsed.valueOf(name) + "\": " + problem, line.command);
    }
    return writeResetRequest(figures, line.options);
}

int commandSettings(const CommandLine& line) {
    ParsedOptions parsed;
    if (int status = parseCommandOptions(line.command, line.arguments, {{"--json", nullptr}}, 0, parsed);
        status != EXIT_OK)
        return status;
    return showSettings(parsed.has("--json"), line.options);
}

bool pathExists(const std::string& path) {
    struct stat status;
    // lstat, so a dangling symbolic link at the path still counts as present.
    return lstat(path.c_str(), &status) == 0;
}

// Whether some process holds the daemon's instance lock. Takes a shared lock
// for a moment to find out; a missing lock file is a free lock.
bool instanceLockHeld() {
    // O_NONBLOCK keeps the open from waiting. O_NOFOLLOW refuses a symbolic link at the lock path,
    // which then counts as not held, as a missing file does.
    const int fd =
        open(platform::hostPath(INSTANCE_LOCK_PATH).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK from the non-blocking shared lock means another process holds the lock
    // exclusively. A lock taken here is released by close, and any other failure counts as free.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Where the daemon's process cannot be seen: it has ended once its socket
// is gone and its instance lock is free.
bool waitForSocketAndLock(double timeoutSeconds, std::string& error) {
    const std::string path = serverSocketPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Both must clear, because the socket may be gone while the lock is still held. Checked every
    // 20 ms, about 250 times for a 5-second timeout.
    while (pathExists(path) || instanceLockHeld()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = pathExists(path) ? "stop sent, but the control socket " + path + " is still there"
                                     : "stop sent, but the daemon still holds its instance lock";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool waitForExit(int pidfd, pid_t pid, double timeoutSeconds, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd waiting{pidfd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left > 0 ? left : 0));
        // A pidfd polls readable once its process has ended.
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error = std::string("waiting for the daemon's end failed: ") + std::strerror(errno);
            return false;
        }
        // poll returned 0: the deadline passed and the process was still alive.
        error = "stop sent, but kestroved (process " + std::to_string(pid) + ") is still running";
        return false;
    }
}

// A descriptor that stands for the process `pid`, -1 when none can be had.
// The raw system call: some point releases of Debian 12's C library declare
// pidfd_open without C linkage, and a program calling it then fails to link.
int openPidfd(pid_t pid) {
    // Gives -1 with errno set when the call fails, for example on a kernel without pidfd_open.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

int commandStop(const CommandLine& line) {
    if (int status = noArguments(line); status != EXIT_OK)
        return status;
    installCleanupOnSignals();
    // The kernel vouches for the process that sends a reply: it is the one
    // to wait for, held by a pidfd so that its number cannot be reused
    // under us.
    ControlClient client;
    UsageSummary summary;
    std::string error;
    // Fetching a summary first makes the daemon reply, so that lastSender knows its process before
    // stop is sent.
    if (!client.open(error) || !client.fetchSummary(line.options.timeoutSeconds, summary, error))
        return fail(error);
    const pid_t pid = client.lastSender();
    // The pidfd is opened before CMD_STOP goes out. When none can be had, because there is no pid
    // or the call fails, the wait falls back to the socket and the lock.
    const int pidfd = pid > 0 ? openPidfd(pid) : -1;
    const bool sent = client.send(CMD_STOP, line.options.timeoutSeconds, error);
    bool ended = false;
    // A failed send leaves ended false, so the send's error is what gets reported.
    if (sent)
        ended = pidfd >= 0 ? waitForExit(pidfd, pid, line.options.timeoutSeconds, error)
                           : waitForSocketAndLock(line.options.timeoutSeconds, error);
    // Closed on every path, whether or not the stop succeeded.
    if (pidfd >= 0)
        close(pidfd);
    if (!ended)
        return fail(error);
    // The message tells which of the two waits confirmed the end.
    if (pidfd >= 0)
        std::printf("kestroved stopped: process %d has ended\n", static_cast<int>(pid));
    else
        std::printf("kestroved stopped: its socket is gone and its instance lock free\n");
    return EXIT_OK;
}

int commandHelp(const CommandLine& line) {
    if (line.arguments.empty()) {
        printOverview();
        return EXIT_OK;
    }
    // More than one operand is refused, e.g. 'help log cache'.
    if (line.arguments.size() > 1)
        return usageError("help takes one command at most");
    // 'help help' finds help's own entry, whose empty text prints only its usage line and the
    // global options line.
    const CommandHelp* command = findCommand(line.arguments[0]);
    if (command == nullptr)
        return usageError("unknown command \"" + line.arguments[0] + "\"");
    printCommandHelp(*command);
    return EXIT_OK;
}

int runCommand(const CommandLine& line) {
    const std::string& command = line.command;
    if (command == "summary")
        return commandSummary(line);
    if (command == "watch")
        return commandWatch(line);
    if (command == "history")
        return commandHistory(line);
    if (command == "log")
        return commandDataFile(line, showUsageLog);
    if (command == "cache")
        return commandDataFile(line, showSummaryCache);
    if (command == "set")
        return commandSet(line);
    if (command == "reset")
        return commandReset(line);
    if (command == "settings")
        return commandSettings(line);
    if (command == "reload")
        return commandReload(line);
    if (command == "stop")
        return commandStop(line);
    // main has already refused names that are not in COMMANDS, so only "help" reaches this
    // fall-through.
    return commandHelp(line);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (int status = parseGlobal(argc, argv, line); status != EXIT_OK)
        return status;
    // Checked before --help is honoured, so 'kestrovectl bogus --help' is a usage error, not help.
    if (!line.command.empty() && findCommand(line.command) == nullptr)
        return usageError("unknown command \"" + line.command + "\"");
    // --help takes the place of running: 'kestrovectl stop --help' prints stop's help and stops
    // nothing.
    if (line.help) {
        // --help with "help" as the command prints the overview and ignores any COMMAND after it.
        if (line.command.empty() || line.command == "help")
            printOverview();
        else
            printCommandHelp(*findCommand(line.command));
        return EXIT_OK;
    }
    // With neither a command nor --help, nothing runs: a bare 'kestrovectl' is a usage error.
    if (line.command.empty())
        return usageError("no command given");
    return runCommand(line);
}
