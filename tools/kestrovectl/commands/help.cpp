// help [COMMAND]: the overview of the tool, or the help of one command,
// both from the command table.

#include <cstdio>

#include "command_line.h"
#include "commands/commands.h"

void printOverview() {
    std::printf("usage: kestrovectl [--root DIR] [--timeout SECONDS] [--bytes] COMMAND [OPTIONS]\n"
                "       kestrovectl help [COMMAND] | kestrovectl COMMAND --help\n"
                "\n"
                "commands:\n");
    for (const Command* command : commandTable())
        std::printf("  %-9s %s\n", command->name, command->summary);
    std::printf("\n"
                "options, before or after the command:\n"
                "  --root DIR         the phone's paths lie below DIR (a test or sandbox root)\n"
                "  --timeout SECONDS  how long to wait for the daemon (default %g)\n"
                "  --bytes            exact byte counts in place of KiB, MiB, GiB\n"
                "\n"
                "exit status: 0 done, 1 failed, 2 a bad command line\n",
                DEFAULT_TIMEOUT_SECONDS);
}

void printCommandHelp(const Command& command) {
    std::printf("usage: kestrovectl [GLOBAL OPTIONS] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "",
                command.synopsis, command.help);
    std::printf("%sglobal options: --root DIR, --timeout SECONDS, --bytes (see kestrovectl --help)\n",
                *command.help ? "\n" : "");
}

void printHelpOf(const Command* command) {
    if (command == nullptr || command == &HELP_COMMAND)
        printOverview();
    else
        printCommandHelp(*command);
}

namespace {

int runHelp(const Invocation& invocation) {
    if (invocation.arguments.empty()) {
        printOverview();
        return EXIT_OK;
    }
    if (invocation.arguments.size() > 1)
        return usageError("help takes one command at most");
    const Command* command = findCommand(invocation.arguments[0]);
    if (command == nullptr)
        return usageError("unknown command \"" + invocation.arguments[0] + "\"");
    printCommandHelp(*command);
    return EXIT_OK;
}

}  // namespace

const Command HELP_COMMAND = {
    .name = "help",
    .synopsis = "[COMMAND]",
    .summary = "this overview, or the help of COMMAND",
    .help = "",
    .readsOwnArguments = true,
    .run = runHelp,
};
