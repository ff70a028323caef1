// summary [--full | --json]: the daemon's usage summary.

#include <cstdio>

#include "commands/commands.h"
#include "control_client.h"
#include "summary_format.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--full", nullptr, 1},
    {"--json", nullptr, 1},
};

int runSummary(const Invocation& invocation) {
    installCleanupOnSignals();
    ControlClient client;
    UsageSummary summary;
    std::string error;
    if (!client.open(error) || !client.fetchSummary(invocation.options.timeoutSeconds, summary, error))
        return fail(error);
    if (invocation.has("--json"))
        std::printf("%s\n", summaryJson(summary).dump(2).c_str());
    else if (invocation.has("--full"))
        std::fputs(formatSummaryFull(summary, invocation.options).c_str(), stdout);
    else
        std::fputs(formatSummaryTable(summary, invocation.options).c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

const Command SUMMARY_COMMAND = {
    .name = "summary",
    .synopsis = "[--full | --json]",
    .summary = "the daemon's usage summary as a table",
    .help = "Asks the daemon for its usage summary: today, this week, this billing period\n"
            "and all time per category, the monthly limits and how much of them is used.\n"
            "\n"
            "  --full   every field of the record\n"
            "  --json   the whole record as one JSON object\n",
    .options = OPTIONS,
    .run = runSummary,
};
