// report --html FILE [--log FILE]: the usage log's figures as one page.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "commands/commands.h"
#include "data_files.h"
#include "period_settings.h"
#include "platform/platform.h"
#include "usage_log_file.h"
#include "usage_report.h"
#include "written_file.h"

namespace {

// Every record counted into the page's parts, the damage only counted.
class ReportFromLog : public LogSink {
public:
    explicit ReportFromLog(ReportView& view) : counter_(view) {}
    void record(const LogRecord& record) override { counter_.add(record); }
    // Each decoded record goes to the counter, which adds it into the view given at construction,
    // so the page's figures are gathered while `log.decode` runs rather than returned afterwards.
    void damage(const LogDamage&) override { ++damage_; }
    // A damaged spot adds nothing to the figures; it is only tallied so that runReport can warn
    // how many spots the page leaves out.
    size_t damage() const { return damage_; }

private:
    ReportCounter counter_;
    size_t damage_ = 0;
};

constexpr CommandOption OPTIONS[] = {
    {"--html", "FILE"},
    {"--log", "FILE"},
};

int runReport(const Invocation& invocation) {
    // Checked before the presence of --html, so `--html ""` gets "needs a file name" rather than
    // the message for a missing option.
    for (const char* name : {"--html", "--log"}) {
        if (invocation.has(name) && invocation.valueOf(name).empty())
            return usageError(std::string(name) + " needs a file name", invocation.command);
    }
    if (!invocation.has("--html"))
        return usageError("report needs --html FILE, the page to write", invocation.command);
    const std::string pagePath = invocation.valueOf("--html");
    const std::string logPath = invocation.has("--log") ? invocation.valueOf("--log") : defaultUsageLogPath();

    // The billing day and limits as the history finds them: the daemon
    // first (it also writes what has waited into the log), then the cache.
    HistoryView settings;
    // Asked before the log is opened, so whatever the daemon writes into the log on this request
    // is already there when the log is read.
    if (periodSettingsFromDaemon(invocation.options, settings))
        settings.billDaySource = BillDaySource::daemon;
    UsageLogFile log;
    std::string error;
    if (!log.open(logPath, error))
        return fail(error);
    // The cache is consulted only when the daemon gave no settings; if neither answers,
    // billDaySource keeps whatever value HistoryView starts with.
    if (settings.billDaySource != BillDaySource::daemon && periodSettingsFromCache(settings))
        settings.billDaySource = BillDaySource::cache;

    // The report starts empty, stamped with the current time and the settings found above, and is
    // filled by the decode that follows.
    ReportView view = emptyReport(platform::currentTime(), settings);
    ReportFromLog counting(view);
    if (!log.decode(counting, error))
        return fail(error);
    // Damage does not fail the command: the page is still written and the exit is EXIT_OK, with
    // "spot" pluralised for any count but 1.
    if (counting.damage() != 0)
        std::fprintf(stderr,
                     "kestrovectl: the usage log %s has damage (%zu spot%s); the report counts the records "
                     "that can be read (kestrovectl log shows where)\n",
                     logPath.c_str(), counting.damage(), counting.damage() == 1 ? "" : "s");

    if (!writeFileAtomically(pagePath, reportHtml(view, invocation.options), error))
        return fail(error);
    std::printf("wrote the usage report to %s\n", pagePath.c_str());
    return EXIT_OK;
}

}  // namespace

const Command REPORT_COMMAND = {
    .name = "report",
    .synopsis = "--html FILE [--log FILE]",
    .summary = "the usage log's figures as one page for a browser",
    .help = "Writes one self-contained HTML page (no script, nothing fetched) to FILE:\n"
            "this billing period day by day with its estimate, each limited category\n"
            "against its own limit and estimate, the last 12 billing periods, 8 weeks and\n"
            "48 hours, each as a chart and a table.\n"
            "\n"
            "  --html FILE   the page to write (replaced as a whole)\n"
            "  --log FILE    read this usage log in place of the data folder's\n",
    .options = OPTIONS,
    .run = runReport,
};
