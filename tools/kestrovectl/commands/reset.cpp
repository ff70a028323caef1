// reset [--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]: a reset request
// for the daemon's first start after the next boot.

#include <string>
#include <utility>

#include "command_line.h"
#include "commands/commands.h"
#include "settings_files.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--wifi", "SIZE"},
    {"--cellular", "SIZE"},
    {"--hotspot", "SIZE"},
};

int runReset(const Invocation& invocation) {
    ResetFigures figures;
    const std::pair<const char*, SizeArgument*> options[] = {
        {"--wifi", &figures.wifi}, {"--cellular", &figures.cellular}, {"--hotspot", &figures.hotspot}};
    for (const auto& [name, figure] : options) {
        std::string problem;
        if (invocation.has(name) && !readSizeArgument(invocation.valueOf(name), false, *figure, problem))
            return usageError(std::string(name) + " \"" + invocation.valueOf(name) + "\": " + problem,
                              invocation.command);
    }
    return writeResetRequest(figures, invocation.options);
}

}  // namespace

const Command RESET_COMMAND = {
    .name = "reset",
    .synopsis = "[--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]",
    .summary = "ask for the usage to be wiped after the next boot",
    .help = "Writes a reset request, stamped now, into the data folder in place of any\n"
            "request there. Nothing changes at once: at its first start after the next\n"
            "boot, the daemon wipes the recorded usage and starts again from these\n"
            "figures, 0 for those not given.\n"
            "\n"
            "  --wifi SIZE, --cellular SIZE, --hotspot SIZE   the starting figures\n",
    .options = OPTIONS,
    .run = runReset,
};
