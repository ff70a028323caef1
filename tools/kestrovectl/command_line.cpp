/*
 * Parses kestrovectl's command line in two passes. readGlobalOptions walks argv first, applying
 * the global options wherever they stand, taking the first bare word as the command and keeping
 * what follows as that command's arguments. readCommandOptions then reads those arguments against
 * the Command entry's declared options and operand count, fills Invocation's given list and
 * operands, and checks exclusive groups last. Each usage problem goes through usageError, which
 * prints the problem and a --help hint to stderr and returns EXIT_USAGE for the caller to return.
 */
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace {

// Splits "--name=value" into its parts; false when there is no "=".
bool splitInline(const std::string& argument, std::string& name, std::string& value) {
    // Only a "--" option splits: "--timeout=5" gives "--timeout" and "5", "--a=" gives an empty
    // value, and "-x=1" stays whole.
    const size_t equals = argument.find('=');
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos)
        return false;
    name = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    return true;
}

const CommandOption* declaredOption(const Command& command, const std::string& name) {
    // With no break, the last declaration of a name wins; null means the command does not declare
    // it.
    const CommandOption* found = nullptr;
    for (const CommandOption& option : command.options) {
        if (name == option.name)
            found = &option;
    }
    return found;
}

// "--a and --b exclude each other" for the first two options of one group
// that are given, in the order the command declares them.
int checkExclusiveGroups(const Command& command, const Invocation& invocation) {
    // Groups run from 1 to the highest declared; group 0 means no group.
    int lastGroup = 0;
    for (const CommandOption& option : command.options)
        lastGroup = std::max(lastGroup, option.exclusiveGroup);
    for (int group = 1; group <= lastGroup; ++group) {
        std::vector<const char*> present;
        for (const CommandOption& option : command.options) {
            if (option.exclusiveGroup == group && invocation.has(option.name))
                present.push_back(option.name);
        }
        if (present.size() > 1)
            return usageError(std::string(present[0]) + " and " + present[1] + " exclude each other",
                              invocation.command);
    }
    return EXIT_OK;
}

}  // namespace

bool Invocation::has(std::string_view option) const {
    // Returns the first match; readCommandOptions refuses repeats, so each option has at most one
    // entry.
    for (const auto& entry : given) {
        if (entry.first == option)
            return true;
    }
    return false;
}

std::string Invocation::valueOf(std::string_view option) const {
    for (const auto& entry : given) {
        if (entry.first == option)
            return entry.second;
    }
    return "";
}

int usageError(const std::string& problem, const std::string& command) {
    std::fprintf(stderr, "kestrovectl: %s\n", problem.c_str());
    // With a command the hint reads "kestrovectl NAME --help", and without one "kestrovectl
    // --help".
    std::fprintf(stderr, "kestrovectl: see 'kestrovectl %s--help'\n", command.empty() ? "" : (command + " ").c_str());
    return EXIT_USAGE;
}

bool readSeconds(const std::string& text, double minimum, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Rejects empty text, range errors, trailing characters, values not above 0 or below `minimum`
    // (NaN fails this test too), and values above MAX_SECONDS; "2.5" passes, while "5s" and "0" do
    // not.
    if (text.empty() || errno != 0 || *end != '\0' || !(value >= minimum && value > 0) || value > MAX_SECONDS)
        return false;
    seconds = value;
    return true;
}

bool readCount(const std::string& text, long maximum, int& count) {
    // Accepts plain digits only, at most five of them, so strtol cannot overflow and signs or
    // spaces are refused; "007" reads as 7.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > maximum)
        return false;
    count = static_cast<int>(value);
    return true;
}

int readGlobalOptions(int argc, char** argv, Invocation& invocation, bool& help) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Once the command's own "--" is seen, the rest is kept as its arguments without looking
        // for global options.
        if (optionsEnded) {
            invocation.arguments.push_back(argument);
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        std::string inlineValue;
        if (splitInline(argument, name, inlineValue))
            value = inlineValue;

        // Global options are recognised before or after the command name.
        if (name == "--root" || name == "--timeout") {
            // The value is either inline or the next argument; an empty inline --timeout value
            // then fails readSeconds.
            if (!value && i + 1 >= argc)
                return usageError(name + " needs a value", invocation.command);
            const std::string given = value ? *value : argv[++i];
            if (name == "--root") {
                if (given.empty())
                    return usageError("--root needs a folder", invocation.command);
                // The root takes effect at once, while parsing continues.
                platform::setHostRoot(given);
            } else if (!readSeconds(given, 0, invocation.options.timeoutSeconds)) {
                return usageError("--timeout wants seconds above 0 up to 86400, not \"" + given + "\"",
                                  invocation.command);
            }
        } else if (name == "--bytes" || name == "--si") {
            if (value)
                return usageError(name + " takes no value", invocation.command);
            (name == "--bytes" ? invocation.options.bytes : invocation.options.si) = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (invocation.command.empty() && (argument == "--version" || argument == "-V")) {
            invocation.versionAsked = true;
        } else if (invocation.command.empty()) {
            if (argument.size() > 1 && argument[0] == '-')
                return usageError("unknown option " + argument);
            invocation.command = argument;
        } else {
            // "--" is kept in the arguments so that readCommandOptions also stops reading options
            // there.
            optionsEnded = argument == "--";
            invocation.arguments.push_back(argument);
        }
    }
    return EXIT_OK;
}

int readCommandOptions(const Command& command, Invocation& invocation) {
    const std::string& name = invocation.command;
    const std::vector<std::string>& arguments = invocation.arguments;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Operands are "-", empty text, anything without a leading dash, and every argument after
        // "--".
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            // Checked before adding: with maxOperands 1, a second operand is refused.
            if (invocation.operands.size() == command.maxOperands) {
                return usageError(command.maxOperands == 0 ? name + " takes no operand, not \"" + argument + "\""
                                                           : std::string("one ") + command.operand +
                                                                 " at most, not also \"" + argument + "\"",
                                  name);
            }
            invocation.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string optionName = argument;
        std::string inlineValue;
        const bool hasInline = splitInline(argument, optionName, inlineValue);
        const CommandOption* option = declaredOption(command, optionName);
        if (option == nullptr)
            return usageError("unknown option " + optionName + " for " + name, name);
        if (invocation.has(optionName))
            return usageError(optionName + " is given twice", name);
        if (option->value == nullptr) {
            if (hasInline)
                return usageError(optionName + " takes no value", name);
            invocation.given.emplace_back(optionName, "");
            continue;
        }
        // A separate value is the next argument taken as is, even one with a leading dash: "--x
        // --json" sets --x to "--json".
        if (!hasInline && i + 1 >= arguments.size())
            return usageError(optionName + " needs a value (" + option->value + ")", name);
        invocation.given.emplace_back(optionName, hasInline ? inlineValue : arguments[++i]);
    }
    // Exclusive groups are checked only after every argument has been read.
    return checkExclusiveGroups(command, invocation);
}
