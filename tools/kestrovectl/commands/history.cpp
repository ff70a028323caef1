// history [--hours N | --days N | --weeks N | --periods N] [--json | --svg FILE]
// [--log FILE]: usage per unit of time from the usage log.

#include "commands/history.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "command_line.h"
#include "commands/commands.h"
#include "data_files.h"
#include "output_format.h"
#include "period_settings.h"
#include "platform/platform.h"
#include "usage_log_file.h"
#include "written_file.h"

namespace {

// The most rows the unit options accept on the command line; the usage message below spells the
// same number out.
constexpr long MAX_HISTORY_COUNT = 10000;

// showHistory's own bound on the count, checked there so that a request built without the command
// line is bounded too.
constexpr int MOST_ROWS = 100'000;

// The records of the log counted straight into the rows, the damage only
// counted.
class RowsFromLog : public LogSink {
public:
    explicit RowsFromLog(std::vector<HistoryRow>& rows) : counter_(rows) {}
    void record(const LogRecord& record) override { counter_.add(record); }
    // Damage is only tallied; the records around it are still counted.
    void damage(const LogDamage&) override { ++damage_; }
    size_t damage() const { return damage_; }

private:
    RowCounter counter_;
    size_t damage_ = 0;
};

// The third field numbers an exclusive group, matching the synopsis's alternatives: the four unit
// options share group 1 and --json and --svg share group 2, while --log has none.
constexpr CommandOption OPTIONS[] = {
    {"--hours", "N", 1},    {"--days", "N", 1},   {"--weeks", "N", 1}, {"--periods", "N", 1},
    {"--json", nullptr, 2}, {"--svg", "FILE", 2}, {"--log", "FILE"},
};

int runHistory(const Invocation& invocation) {
    HistoryRequest request;
    // With no unit option, the request keeps HistoryRequest's own unit and count; the exclusive
    // group lets at most one of these set them.
    const std::pair<const char*, HistoryRequest::Unit> units[] = {
        {"--hours", HistoryRequest::Unit::hours},
        {"--days", HistoryRequest::Unit::days},
        {"--weeks", HistoryRequest::Unit::weeks},
        {"--periods", HistoryRequest::Unit::periods},
    };
    for (const auto& [name, unit] : units) {
        if (!invocation.has(name))
            continue;
        if (!readCount(invocation.valueOf(name), MAX_HISTORY_COUNT, request.count))
            return usageError(std::string(name) + " wants a whole number from 1 to 10000, not \"" +
                                  invocation.valueOf(name) + "\"",
                              invocation.command);
        request.unit = unit;
    }
    request.json = invocation.has("--json");
    // An empty value is refused because showHistory reads an empty svgPath as no chart and an
    // empty logPath as the data folder's log.
    for (const char* name : {"--svg", "--log"}) {
        if (invocation.has(name) && invocation.valueOf(name).empty())
            return usageError(std::string(name) + " needs a file name", invocation.command);
    }
    request.svgPath = invocation.valueOf("--svg");
    request.logPath = invocation.valueOf("--log");
    return showHistory(request, invocation.options);
}

}  // namespace

int showHistory(const HistoryRequest& request, const ToolOptions& options) {
    if (request.count < 1 || request.count > MOST_ROWS)
        return fail("history shows 1 to " + std::to_string(MOST_ROWS) + " rows, not " + std::to_string(request.count),
                    EXIT_USAGE);

    HistoryView view;
    view.unit = request.unit;
    // The billing day comes from the daemon first; the cache is tried only after the log has
    // opened, and only when the daemon gave nothing.
    if (periodSettingsFromDaemon(options, view))
        view.billDaySource = BillDaySource::daemon;

    const std::string logPath = request.logPath.empty() ? defaultUsageLogPath() : request.logPath;
    UsageLogFile log;
    std::string error;
    if (!log.open(logPath, error))
        return fail(error);
    if (view.billDaySource != BillDaySource::daemon && periodSettingsFromCache(view))
        view.billDaySource = BillDaySource::cache;

    // The empty rows end at the current time and take the week start and billing day found above,
    // so they must be laid out after those lookups.
    view.rows = emptyHistoryRows(request.unit, request.count, platform::currentTime(), view.weekStartDay, view.billDay);
    RowsFromLog counting(view.rows);
    if (!log.decode(counting, error))
        return fail(error);
    // A damaged log still gives a history: a warning goes to stderr, saying "1 spot" or "3 spots",
    // and stdout keeps the output.
    if (counting.damage() != 0)
        std::fprintf(stderr,
                     "kestrovectl: the usage log %s has damage (%zu spot%s); the history counts the records "
                     "that can be read (kestrovectl log shows where)\n",
                     logPath.c_str(), counting.damage(), counting.damage() == 1 ? "" : "s");

    // The command line's group 2 never sets both; for a request built directly, JSON wins over the
    // chart.
    if (request.json) {
        std::fputs(historyJson(view).c_str(), stdout);
        return EXIT_OK;
    }
    if (!request.svgPath.empty()) {
        // The chart is written atomically; only the headline lines and a confirmation go to
        // stdout.
        if (!writeFileAtomically(request.svgPath, historySvg(view), error))
            return fail(error);
        std::printf("%swrote the chart of %zu rows to %s\n", historyHeadlineLines(view, outputWidth()).c_str(),
                    view.rows.size(), request.svgPath.c_str());
        return EXIT_OK;
    }
    std::fputs(historyTable(view, options, outputWidth()).c_str(), stdout);
    return EXIT_OK;
}

const Command HISTORY_COMMAND = {
    .name = "history",
    .synopsis = "[--hours N | --days N | --weeks N | --periods N] [--json | --svg FILE] [--log FILE]",
    .summary = "usage per hour, day, week or billing period from the usage log",
    .help = "Reads the usage log and shows the last N local hours, local days, weeks (from\n"
            "Monday) or billing periods (default: 14 days), the current one included.\n"
            "\n"
            "  --hours N, --days N, --weeks N, --periods N\n"
            "                the unit and how many, N from 1 to 10000\n"
            "  --json        the rows as JSON\n"
            "  --svg FILE    the rows as an SVG bar chart written to FILE\n"
            "  --log FILE    read this usage log in place of the data folder's\n",
    .options = OPTIONS,
    .run = runHistory,
};
