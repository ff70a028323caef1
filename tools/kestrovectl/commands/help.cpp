// help [COMMAND]: the overview of the tool, or the help of one command.

#include "command_line.h"
#include "command_table.h"
#include "commands/commands.h"

namespace {

// Its entry reads its own arguments, so these are the raw words after help, with no option read
// from them.
int runHelp(const Invocation& invocation) {
    if (invocation.arguments.empty()) {
        printOverview();
        return EXIT_OK;
    }
    if (invocation.arguments.size() > 1)
        return usageError("help takes one command at most");
    // An exact lookup; an unknown word gets the usual suggestion, so "help sumary" proposes
    // summary.
    const Command* command = findCommand(invocation.arguments[0]);
    if (command == nullptr)
        return unknownCommand(invocation.arguments[0]);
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
