// Reading kestrovectl's command line: the global options from anywhere on
// it, a command's own arguments against the options its entry declares,
// the values that several commands share, and the message of a bad line.
#pragma once

#include <string>

#include "command.h"

// The longest wait any option names: a day.
inline constexpr double MAX_SECONDS = 86400.0;

// A bad command line: the problem in one line, then where help is (the
// command's own --help when `command` is given). Gives EXIT_USAGE.
int usageError(const std::string& problem, const std::string& command = "");

// Seconds from `minimum` (and above 0) up to MAX_SECONDS, fractions allowed.
bool readSeconds(const std::string& text, double minimum, double& seconds);

// A whole number from 1 to `maximum` (at most five digits).
bool readCount(const std::string& text, long maximum, int& count);

// Takes the global options from anywhere on the line into `invocation`,
// the first other word as the command and the rest as its arguments;
// `help` is set by --help or -h. Returns EXIT_OK, or the status of a usage
// error already reported.
int readGlobalOptions(int argc, char** argv, Invocation& invocation, bool& help);

// Reads the invocation's arguments against the options and operands that
// `command` declares, then checks its exclusive groups. Returns EXIT_OK, or
// the status of a usage error already reported.
int readCommandOptions(const Command& command, Invocation& invocation);
