// history [--hours N | --days N | --periods N] [--json | --svg FILE]
// [--log FILE]: usage per unit of time from the usage log.

#include <string>
#include <utility>

#include "command_line.h"
#include "commands/commands.h"
#include "history.h"

namespace {

constexpr long MAX_HISTORY_COUNT = 10000;

constexpr CommandOption OPTIONS[] = {
    {"--hours", "N", 1}, {"--days", "N", 1}, {"--periods", "N", 1},
    {"--json", nullptr, 2}, {"--svg", "FILE", 2}, {"--log", "FILE"},
};

int runHistory(const Invocation& invocation) {
    HistoryRequest request;
    const std::pair<const char*, HistoryRequest::Unit> units[] = {
        {"--hours", HistoryRequest::Unit::hours},
        {"--days", HistoryRequest::Unit::days},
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
    for (const char* name : {"--svg", "--log"}) {
        if (invocation.has(name) && invocation.valueOf(name).empty())
            return usageError(std::string(name) + " needs a file name", invocation.command);
    }
    request.svgPath = invocation.valueOf("--svg");
    request.logPath = invocation.valueOf("--log");
    return showHistory(request, invocation.options);
}

}  // namespace

const Command HISTORY_COMMAND = {
    .name = "history",
    .synopsis = "[--hours N | --days N | --periods N] [--json | --svg FILE] [--log FILE]",
    .summary = "usage per hour, day or billing period from the usage log",
    .help = "Reads the usage log and shows the last N local hours, local days or billing\n"
            "periods (default: 14 days), the current one included.\n"
            "\n"
            "  --hours N, --days N, --periods N   the unit and how many, N from 1 to 10000\n"
            "  --json        the rows as JSON\n"
            "  --svg FILE    the rows as an SVG bar chart written to FILE\n"
            "  --log FILE    read this usage log in place of the data folder's\n",
    .options = OPTIONS,
    .run = runHistory,
};
