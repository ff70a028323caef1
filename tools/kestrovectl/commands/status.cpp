// status: whether the daemon runs, the links it counts, the billing period
// against the limits, the alert and the usage log. Also what kestrovectl
// shows without a command.

#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "alert_record.h"
#include "commands/commands.h"
#include "common/common.h"
#include "common/data_folder.h"
#include "control_client.h"
#include "data_files.h"
#include "link_survey.h"
#include "platform/platform.h"
#include "status_format.h"

namespace {

// The host link that carries `watched` as its name or as an alternative
// name; "" when none does.
std::string linkFeeding(const std::string& watched) {
    // An index of 0 means no link answers to `watched`; turning the index back into a name gives
    // the link's primary name, even when `watched` was an alternative name.
    const unsigned index = if_nametoindex(watched.c_str());
    char name[IF_NAMESIZE] = {};
    if (index == 0 || if_indextoname(index, name) == nullptr)
        return "";
    return name;
}

// How long process `pid` has run, from its start in /proc; -1 when unknown.
int64_t secondsRunning(pid_t pid, int32_t now) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return -1;
    // The name in parentheses may hold blanks: the fields follow its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the ") " after the name, so the first field read is the state.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // starttime is field 22; the state, field 3, comes first here.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    const int32_t boot = bootTime();
    // `fields` fails when the line ended before field 22; a tick rate or boot time that cannot be
    // had also means unknown.
    if (!fields || ticks <= 0 || boot == 0)
        return -1;
    // starttime counts clock ticks since boot: with boot at 1000, 25000 ticks at 100 per second
    // give a start at 1250, and at now 1300 the daemon has run 50 s.
    const int64_t started = boot + static_cast<int64_t>(std::stoull(field) / static_cast<unsigned long long>(ticks));
    return now >= started ? now - started : -1;
}

// A size of -1 stands for a usage log that is missing or is not a regular file.
int64_t fileSize(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

// Fills StatusFacts from the watched links, the daemon or its saved cache, the two alert records
// and the log's size, then prints it all through formatStatus in one write.
int runStatus(const Invocation& invocation) {
    StatusFacts facts;
    facts.now = platform::currentTime();
    for (int category = 0; category < CATEGORY_COUNT; ++category)
        facts.links[category] = linkFeeding(std::string(platform::WATCHED_INTERFACE_NAMES[category]));
    std::vector<SurveyedLink> links;
    // Suggestions exist only when the survey works, and only for categories whose watched link was
    // not found; a category with a link gets an empty one.
    if (std::string problem; surveyLinks(links, problem)) {
        const std::vector<std::string> suggested = suggestedLinks(links);
        for (int category = 0; category < CATEGORY_COUNT; ++category)
            facts.suggested[category] = facts.links[category].empty() ? suggested[category] : std::string();
    }

    ControlClient client;
    std::string error;
    if (client.open(error) && client.fetchSummary(invocation.options.timeoutSeconds, facts.summary, error)) {
        facts.daemon = StatusFacts::Daemon::running;
        facts.haveSummary = true;
        facts.pid = client.lastSender();
        // A pid of 0 (a daemon in a namespace this process cannot see) leaves the uptime unset.
        if (facts.pid > 0)
            facts.upSeconds = secondsRunning(facts.pid, facts.now);
    } else if (client.daemonAbsent()) {
        facts.daemon = StatusFacts::Daemon::stopped;
        SummaryCacheFile cache;
        std::string cacheError;
        if (readSummaryCache(dataFolderPath(SUMMARY_CACHE_NAME), cache, cacheError)) {
            facts.summary = cache.saved.record;
            facts.haveSummary = true;
            facts.fromCache = true;
        } else {
            facts.daemonProblem = "none saved: " + cacheError;
        }
    } else {
        facts.daemonProblem = error;
    }
    AlertRecord record;
    if (readAlertRecord(platform::hostPath(LIMIT_ALERT_RECORD_PATH), record))
        facts.lastAlert = alertRecordLines(record, alertWhen(record.time));
    const std::string warningRecord = std::string(EARLY_WARNING_FOLDER) + "/" + EARLY_WARNING_RECORD_NAME;
    if (readAlertRecord(platform::hostPath(warningRecord), record))
        facts.lastWarning = alertRecordLines(record, alertWhen(record.time));
    facts.logSize = fileSize(dataFolderPath(USAGE_LOG_NAME));
    std::fputs(formatStatus(facts, invocation.options).c_str(), stdout);
    // A stopped daemon gives 1 even when cached figures were shown.
    return facts.daemon == StatusFacts::Daemon::running ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

const Command STATUS_COMMAND = {
    .name = "status",
    .synopsis = "",
    .summary = "whether the daemon runs, its links, the period and the limits",
    .help = "Shows whether the daemon runs (its pid and how long), which host link feeds\n"
            "each category, the billing period's dates and days left, each limit with its\n"
            "share used and what is left per day (what remains divided by the days left,\n"
            "today included), the alert, where the last limit alert and the last early\n"
            "warning went (desktop sessions, journal, hooks and how each ended) and the\n"
            "usage log. Once a whole day of the period has passed it estimates the period's\n"
            "total: the use so far divided by the share of the period passed, and the day\n"
            "a limit is reached at that pace.\n"
            "When the daemon is down it shows the figures of the last saved summary cache.\n"
            "kestrovectl without a command shows this.\n"
            "\n"
            "Exit status 0 when the daemon runs, 1 when it does not or cannot be asked.\n",
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runStatus,
};
