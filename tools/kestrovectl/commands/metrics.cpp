// metrics [--openmetrics | --textfile DIR] [--early-warning DIR]: the
// daemon's usage summary as metrics for Prometheus, and the early warning.

#include <cstdio>
#include <string>

#include "command_line.h"
#include "commands/commands.h"
#include "control_client.h"
#include "early_warning.h"
#include "metrics_format.h"
#include "settings_files.h"
#include "written_file.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--openmetrics", nullptr, 1},
    {"--textfile", "DIR", 1},
    {"--early-warning", "DIR"},
    {"--alert-program", "PATH"},
};

// The early warning needs the daemon's own figures: saved ones may be a
// period old.
int warnEarly(const Invocation& invocation, const UsageSummary& summary) {
    const std::string& folder = invocation.valueOf("--early-warning");
    const std::string program =
        invocation.has("--alert-program") ? invocation.valueOf("--alert-program") : defaultAlertProgram();
    std::string error;
    if (!giveEarlyWarnings(summary, earlyWarningShare(), folder, program, error))
        return fail(error);
    return EXIT_OK;
}

int runMetrics(const Invocation& invocation) {
    if (invocation.has("--textfile") && invocation.valueOf("--textfile").empty())
        return usageError("--textfile needs a folder", invocation.command);
    if (invocation.has("--early-warning") && invocation.valueOf("--early-warning").empty())
        return usageError("--early-warning needs a folder", invocation.command);
    ControlClient client;
    UsageSummary summary{};
    std::string error;
    // A daemon that does not answer is a figure of its own (kestrove_up 0),
    // not a failure: a collector reads that as it reads the rest. Why it did
    // not answer still goes to the standard error (a service's journal),
    // since a user outside the group kestrove sees the same figure.
    const bool answered = client.open(error) && client.fetchSummary(invocation.options.timeoutSeconds, summary, error);
    if (!answered)
        fail(error);
    const MetricsFormat format =
        invocation.has("--openmetrics") ? MetricsFormat::openMetrics : MetricsFormat::prometheus;
    const std::string text = formatMetrics(answered ? &summary : nullptr, format);
    if (!invocation.has("--textfile"))
        std::fputs(text.c_str(), stdout);
    else if (!writeFileAtomically(invocation.valueOf("--textfile") + "/" + METRICS_TEXTFILE_NAME, text, error))
        return fail(error);
    static_cast<void>(std::fflush(stdout));
    if (answered && invocation.has("--early-warning"))
        return warnEarly(invocation, summary);
    return EXIT_OK;
}

}  // namespace

const Command METRICS_COMMAND = {
    .name = "metrics",
    .synopsis = "[--openmetrics | --textfile DIR] [--early-warning DIR [--alert-program PATH]]",
    .summary = "the usage summary as metrics for Prometheus",
    .help = "Asks the daemon for its usage summary and shows it in Prometheus's text format\n"
            "(0.0.4), without timestamps: kestrove_up (0 when the daemon does not answer,\n"
            "and then nothing else), the bytes per period with the labels category (wifi,\n"
            "cellular, hotspot) and direction (received, sent), all time and since boot as\n"
            "counters (kestrove_all_time_bytes_total, kestrove_since_boot_bytes_total),\n"
            "today, week, billing period and pending as gauges, the monthly limits that are\n"
            "set, the alert flags, the billing day and the time of the last sample.\n"
            "\n"
            "  --openmetrics  the OpenMetrics text format instead\n"
            "  --textfile DIR write the metrics into DIR/kestrove.prom, replacing it whole,\n"
            "                 for node_exporter's textfile collector\n"
            "  --early-warning DIR\n"
            "                 also give the early warning: when this billing period's use\n"
            "                 of a limit reaches the share set with `set early-warning`\n"
            "                 (80 % unless set, 0 for none), start the alert program in\n"
            "                 warning mode (desktop, journal, hooks), once per period and\n"
            "                 category; DIR keeps which period each was warned in and\n"
            "                 the record that status shows\n"
            "  --alert-program PATH\n"
            "                 the alert program to start (the bundle's by default)\n"
            "\n"
            "Exit status 0 also when the daemon does not answer: kestrove_up 0 says so,\n"
            "and the standard error why.\n",
    .options = OPTIONS,
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runMetrics,
};
