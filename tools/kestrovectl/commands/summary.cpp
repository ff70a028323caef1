// summary [--wide | --full | --json]: the daemon's usage summary.

#include <cstdio>

#include "commands/commands.h"
#include "common/data_folder.h"
#include "control_client.h"
#include "data_files.h"
#include "output_format.h"
#include "summary_format.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--wide", nullptr, 1},
    {"--full", nullptr, 1},
    {"--json", nullptr, 1},
};

// The figures of the summary cache when the daemon is not running, as
// status falls back to them. False with `error` saying why there are none.
bool savedSummary(UsageSummary& summary, std::string& error) {
    SummaryCacheFile cache;
    std::string cacheError;
    if (!readSummaryCache(dataFolderPath(SUMMARY_CACHE_NAME), cache, cacheError)) {
        // Appends to `error`, so the daemon's failure comes first, as in "kestroved is not
        // running: ...; none saved: ...".
        error += "; none saved: " + cacheError;
        return false;
    }
    summary = cache.saved.record;
    return true;
}

int runSummary(const Invocation& invocation) {
    ControlClient client;
    UsageSummary summary;
    std::string error;
    bool saved = false;
    if (!client.open(error) || !client.fetchSummary(invocation.options.timeoutSeconds, summary, error)) {
        // Only an absent daemon leads to the cache; a timeout or a refused access fails straight
        // away with the daemon's error.
        if (!client.daemonAbsent() || !savedSummary(summary, error))
            return fail(error);
        saved = true;
    }
    // Saved figures say so: the text in a first line, the JSON in a key
    // only they have; the exit status is that of status, 1.
    const std::string savedAt = localTimeFormatted(summary.sampleTime, "%Y-%m-%d %H:%M");
    if (saved)
        fail(error + "; the figures shown are those saved at " + savedAt + " (the summary cache)");
    // --json wins over --full and --wide when several are given.
    if (invocation.has("--json")) {
        nlohmann::json view = summaryViewJson(summary);
        if (saved)
            view["savedAt"] = timeJson(summary.sampleTime);
        std::printf("%s\n", view.dump(2).c_str());
        return saved ? EXIT_FAILED : EXIT_OK;
    }
    if (saved)
        std::printf("saved figures    as saved at %s (the summary cache); kestroved is not running\n\n",
                    savedAt.c_str());
    // --full is checked before --wide; with neither, the compact table is fitted to the output
    // width.
    if (invocation.has("--full"))
        std::fputs(formatSummaryFull(summary, invocation.options).c_str(), stdout);
    else if (invocation.has("--wide"))
        std::fputs(formatSummaryTable(summary, invocation.options).c_str(), stdout);
    else
        std::fputs(formatSummaryCompact(summary, invocation.options, outputWidth()).c_str(), stdout);
    return saved ? EXIT_FAILED : EXIT_OK;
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
            "  --json   the summary as one JSON object, in the words of this output\n"
            "\n"
            "When the daemon is not running it shows the figures of the last saved summary\n"
            "cache, marked as saved (the JSON in a key \"savedAt\"), and exits with 1.\n",
    .options = OPTIONS,
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runSummary,
};
