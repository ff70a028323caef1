// settings [--json]: the settings list, a pending reset request, and what
// the daemon uses.

#include "commands/commands.h"
#include "settings_files.h"

namespace {

int runSettings(const Invocation& invocation) {
    return showSettings(invocation.has("--json"), invocation.options);
}

}  // namespace

const Command SETTINGS_COMMAND = {
    .name = "settings",
    .synopsis = "[--json]",
    .summary = "the settings, a pending reset request, and what the daemon uses",
    .help = "Shows the settings file (the billing day and limits as written, and what the\n"
            "daemon reads from them), a pending reset request and when the daemon applies\n"
            "it, and the billing day, limits and alerts the daemon is using.\n"
            "\n"
            "  --json   the same as one JSON object\n",
    .options = JSON_OPTION,
    .run = runSettings,
};
