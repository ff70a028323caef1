// watch [--every SECONDS]: the summary table again and again, with the
// rates since the last refresh.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "command_line.h"
#include "commands/commands.h"
#include "control_client.h"
#include "summary_format.h"

namespace {

constexpr double DEFAULT_WATCH_SECONDS = 2.0;
constexpr double MIN_WATCH_SECONDS = 0.1;

constexpr CommandOption OPTIONS[] = {
    {"--every", "SECONDS"},
};

// Seconds between two summaries by the daemon's own clock, which read their
// counters; when both fell in one second, the time between their replies.
double secondsBetween(const UsageSummary& before, const UsageSummary& after, double replyGap) {
    const int64_t seconds = int64_t{after.sampleTime} - before.sampleTime;
    return seconds > 0 ? static_cast<double>(seconds) : replyGap;
}

int runWatch(const Invocation& invocation) {
    double every = DEFAULT_WATCH_SECONDS;
    if (invocation.has("--every") && !readSeconds(invocation.valueOf("--every"), MIN_WATCH_SECONDS, every))
        return usageError("--every wants seconds from 0.1 to 86400, not \"" + invocation.valueOf("--every") + "\"",
                          invocation.command);

    const ToolOptions& options = invocation.options;
    ControlClient client;
    std::string error;
    if (!client.open(error))
        return fail(error);
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    std::optional<UsageSummary> previous;
    std::chrono::steady_clock::time_point previousReply;
    do {
        client.discardQueued();
        UsageSummary summary;
        if (!client.fetchSummary(options.timeoutSeconds, summary, error)) {
            if (stopSignalled())
                break;
            // Nothing to watch at all; a daemon that stops answering later
            // is reported and asked again.
            if (!previous)
                return fail(error);
            std::fprintf(stderr, "kestrovectl: %s\n", error.c_str());
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        std::string screen = terminal ? "\x1b[H\x1b[2J" : "";
        screen += formatSummaryCompact(summary, options) + "\n";
        if (previous) {
            const double gap = std::chrono::duration<double>(now - previousReply).count();
            screen += formatRates(*previous, summary, secondsBetween(*previous, summary, gap), options);
        } else {
            screen += "rates from the next refresh on\n";
        }
        if (!terminal)
            screen += "\n";
        std::fputs(screen.c_str(), stdout);
        // Output that cannot be written ends the watch: refreshing into a
        // full disk or a closed terminal would go on unseen until stopped.
        if (std::fflush(stdout) != 0)
            return fail(std::string("cannot write the output: ") + std::strerror(errno));
        previous = summary;
        previousReply = now;
    } while (pauseUnlessStopped(every));
    return EXIT_OK;
}

}  // namespace

const Command WATCH_COMMAND = {
    .name = "watch",
    .synopsis = "[--every SECONDS]",
    .summary = "the summary table, refreshed, with the current rates",
    .help = "Shows the summary table again every SECONDS (default 2) with the receive and\n"
            "send rate of each category since the last refresh, until interrupted.\n"
            "\n"
            "  --every SECONDS   time between refreshes, 0.1 to 86400\n",
    .options = OPTIONS,
    .setup = SETUP_STOP_ON_SIGNALS,
    .run = runWatch,
};
