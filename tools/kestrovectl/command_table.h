// kestrovectl's commands: the table of their entries, which the dispatch,
// the overview, each command's --help and the test of the manual page all
// read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "command.h"

// Every command, in the order the overview lists them.
std::span<const Command* const> commandTable();

// The command called `name`, or nullptr.
const Command* findCommand(std::string_view name);

// How many slips of a key turn `a` into `b`: insertions,
// deletions, substitutions and swaps of neighbours.
size_t editDistance(std::string_view a, std::string_view b);

// The command a mistyped `name` most likely meant: one within two slips of
// a key (at most half the word), else the one command that `name` begins;
// nullptr when none is near.
const Command* nearestCommand(std::string_view name);

// The usage error of an unknown command, with the nearest one suggested
// ("unknown command "sumary"; did you mean summary?"). Gives EXIT_USAGE.
int unknownCommand(const std::string& name);

// The help the table gives: the overview of the tool, with a line per
// command, and one command's --help; printHelpOf gives the overview for
// nullptr or for help itself.
void printOverview();
void printCommandHelp(const Command& command);
void printHelpOf(const Command* command);

// "kestrovectl VERSION", the project's version.
void printVersion();

// Runs `command` for `invocation`: its arguments read against its options
// (unless it reads them itself), the set-up its entry asks for, then the
// command. Returns its exit status.
int runCommand(const Command& command, Invocation& invocation);

// The command that runs when the line names none: status.
const Command& defaultCommand();
