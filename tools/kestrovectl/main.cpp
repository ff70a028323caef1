// kestrovectl: asks the running kestroved for its figures, reloads its
// settings or stops it over the control socket, shows the usage log and
// summary cache it leaves in its data folder, and writes the settings and
// the reset request that the phone's front end would write.
//
// Exit status: 0 done, 1 no answer or another failure, 2 a bad command line.

#include "command_line.h"
#include "command_table.h"

int main(int argc, char** argv) {
    Invocation invocation;
    bool help = false;
    if (int status = readGlobalOptions(argc, argv, invocation, help); status != EXIT_OK)
        return status;
    const Command* command = invocation.command.empty() ? nullptr : findCommand(invocation.command);
    if (!invocation.command.empty() && command == nullptr)
        return unknownCommand(invocation.command);
    if (help) {
        printHelpOf(command);
        return EXIT_OK;
    }
    if (invocation.versionAsked) {
        printVersion();
        return EXIT_OK;
    }
    if (command == nullptr) {
        command = &defaultCommand();
        invocation.command = command->name;
    }
    return runCommand(*command, invocation);
}
