// summary [--wide | --full | --json]: the daemon's usage summary.

#include <cstdio>

#include "commands/commands.h"
#include "output_format.h"
#include "control_client.h"
#include "summary_format.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--wide", nullptr, 1},
    {"--full", nullptr, 1},
    {"--json", nullptr, 1},
};

int runSummary(const Invocation& invocation) {
    ControlClient client;
    UsageSummary summary;
    std::string error;
    if (!client.open(error) || !client.fetchSummary(invocation.options.timeoutSeconds, summary, error))
        return fail(error);
    if (invocation.has("--json"))
        std::printf("%s\n", summaryViewJson(summary).dump(2).c_str());
    else if (invocation.has("--full"))
        std::fputs(formatSummaryFull(summary, invocation.options).c_str(), stdout);
    else if (invocation.has("--wide"))
        std::fputs(formatSummaryTable(summary, invocation.options).c_str(), stdout);
    else
        std::fputs(formatSummaryCompact(summary, invocation.options, outputWidth()).c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

const Command SUMMARY_COMMAND = {
    .name = "summary",
    .synopsis = "[--wide | --full | --json]",
    .summary = "the daemon's usage summary as a table",
    .help = "Asks the daemon for its usage summary: today, this week, this billing period\n"
            "and all time per category, received and sent, the monthly limits and how much\n"
            "of them is used. It fits 80 columns (or the terminal's width): periods with\n"
            "equal figures share a column (\"today = week\").\n"
            "\n"
            "  --wide   a column each for every period, received, sent and together\n"
            "  --full   every field of the record under its own name\n"
            "  --json   the summary as one JSON object, in the words of this output\n",
    .options = OPTIONS,
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runSummary,
};
