#include "command_table.h"

#include <cstdio>

#include "command_line.h"
#include "commands/commands.h"
#include "control_client.h"

namespace {

const Command* const COMMANDS[] = {
    &STATUS_COMMAND,   &SUMMARY_COMMAND, &METRICS_COMMAND, &WATCH_COMMAND, &HISTORY_COMMAND,
    &REPORT_COMMAND,   &LOG_COMMAND,     &CACHE_COMMAND,   &SET_COMMAND,   &RESET_COMMAND,
    &SETTINGS_COMMAND, &MAP_COMMAND,     &RELOAD_COMMAND,  &STOP_COMMAND,  &HELP_COMMAND,
};

void setUp(unsigned setup) {
    if ((setup & SETUP_SOCKET_CLEANUP) != 0)
        installCleanupOnSignals();
    if ((setup & SETUP_STOP_ON_SIGNALS) != 0)
        stopOnSignals();
}

}  // namespace

std::span<const Command* const> commandTable() {
    return COMMANDS;
}

const Command* findCommand(std::string_view name) {
    for (const Command* command : COMMANDS) {
        if (name == command->name)
            return command;
    }
    return nullptr;
}

void printOverview() {
    std::printf("usage: kestrovectl [--root DIR] [--timeout SECONDS] [--bytes|--si] [COMMAND ...]\n"
                "       kestrovectl help [COMMAND] | kestrovectl COMMAND --help\n"
                "       kestrovectl --version\n"
                "\n"
                "Without a command, kestrovectl shows the status.\n"
                "\n"
                "commands:\n");
    for (const Command* command : COMMANDS)
        std::printf("  %-9s %s\n", command->name, command->summary);
    std::printf("\n"
                "options, before or after the command:\n"
                "  --root DIR         the phone's paths lie below DIR (a test or sandbox root)\n"
                "  --timeout SECONDS  how long to wait for the daemon (default %g)\n"
                "  --bytes            exact byte counts in place of KiB, MiB, GiB\n"
                "  --si               decimal units (kB, MB, GB: powers of 1000) in place of\n"
                "                     KiB, MiB, GiB, as a bill counts them\n"
                "  --version, -V      the version of kestrovectl (before any command)\n"
                "\n"
                "exit status: 0 done, 1 failed, 2 a bad command line\n",
                DEFAULT_TIMEOUT_SECONDS);
}

void printCommandHelp(const Command& command) {
    std::printf("usage: kestrovectl [GLOBAL OPTIONS] %s%s%s\n\n%s", command.name, *command.synopsis ? " " : "",
                command.synopsis, command.help);
    std::printf("%sglobal options: --root DIR, --timeout SECONDS, --bytes, --si (kestrovectl -h)\n",
                *command.help ? "\n" : "");
}

void printHelpOf(const Command* command) {
    if (command == nullptr || command == &HELP_COMMAND)
        printOverview();
    else
        printCommandHelp(*command);
}

void printVersion() {
    std::printf("kestrovectl %s\n", KESTROVE_VERSION);
}

int runCommand(const Command& command, Invocation& invocation) {
    if (!command.readsOwnArguments) {
        if (int status = readCommandOptions(command, invocation); status != EXIT_OK)
            return status;
    }
    setUp(command.setup);
    return command.run(invocation);
}

const Command& defaultCommand() {
    return STATUS_COMMAND;
}
