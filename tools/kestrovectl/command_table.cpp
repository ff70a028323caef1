/*
 * Keeps the table of command entries and the lookup, suggestion, help and dispatch that read it. A
 * word from the line is matched exactly by findCommand; on a miss, unknownCommand asks
 * nearestCommand, which scores every name with editDistance and falls back to a unique prefix.
 * runCommand reads a command's arguments against its declared options unless its entry reads them
 * itself, then applies the entry's set-up bits and runs it. The array's order is the overview's
 * order and also breaks ties between suggestions.
 */
#include "command_table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands/commands.h"
#include "control_client.h"

namespace {

// A command missing from this array can be neither found, suggested nor listed, even when its
// entry is declared in commands.h.
const Command* const COMMANDS[] = {
    &STATUS_COMMAND,   &SUMMARY_COMMAND, &METRICS_COMMAND, &WATCH_COMMAND, &HISTORY_COMMAND,
    &REPORT_COMMAND,   &LOG_COMMAND,     &CACHE_COMMAND,   &SET_COMMAND,   &RESET_COMMAND,
    &SETTINGS_COMMAND, &MAP_COMMAND,     &RELOAD_COMMAND,  &STOP_COMMAND,  &HELP_COMMAND,
};

// setup is a bit mask whose flags are tested one by one, so an entry may ask for both, and 0
// installs nothing.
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

size_t editDistance(std::string_view a, std::string_view b) {
    // Insertions, deletions, substitutions and swaps of neighbours each
    // count one: "sumary", "summray" and "summaryy" are all one from summary.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of neighbours: for "summray" against "summary", at i = j = 6 the letters "ra"
            // and "ar" cross, so d[6][6] = d[4][4] + 1 = 1, and the final "y" keeps it at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

const Command* nearestCommand(std::string_view name) {
    // A slip of a key or two, never more than half the word; the first of
    // the table wins a tie. A word that begins one command's name alone
    // names that command.
    const Command* nearest = nullptr;
    // The allowance is two, or half the word rounded down when that is less: "sumary" (6) gets 2,
    // "sta" (3) gets 1, and a one-letter word gets 0, an exact match only.
    size_t best = std::min<size_t>(2, name.size() / 2);
    for (const Command* command : COMMANDS) {
        const size_t distance = editDistance(name, command->name);
        // Before a match, any distance within the allowance is taken; after one, only a strictly
        // smaller distance replaces it, which is why the earlier entry wins a tie.
        if (distance <= best && (nearest == nullptr || distance < best)) {
            nearest = command;
            best = distance;
        }
    }
    if (nearest != nullptr || name.empty())
        return nearest;
    for (const Command* command : COMMANDS) {
        if (std::string_view(command->name).starts_with(name)) {
            // Two names beginning with the word make it ambiguous: "s" begins status, summary and
            // others, so nothing is suggested, while "sta" begins status alone.
            if (nearest != nullptr)
                return nullptr;
            nearest = command;
        }
    }
    return nearest;
}

int unknownCommand(const std::string& name) {
    const Command* nearest = nearestCommand(name);
    return usageError("unknown command \"" + name + "\"" +
                      (nearest != nullptr ? std::string("; did you mean ") + nearest->name + "?" : std::string()));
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
    // The blank line before the global options is left out when the help text is empty, as help's
    // is.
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
    // Entries that read their own arguments, such as help, get them unread; a usage error returns
    // before setUp, so a bad line installs no signal handling.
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
