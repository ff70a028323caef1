// What a command of kestrovectl is: its entry in the command table, the
// options it declares, and one run of it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_options.h"

// An option of a command's own.
struct CommandOption {
    const char* name;        // "--json"
    const char* value;       // what its value is called ("FILE"); null for a flag
    int exclusiveGroup = 0;  // options of one group above 0 exclude each other
};

// One run of a command: the command line with the global options taken
// out, and the command's own arguments read against its options.
struct Invocation {
    std::string command;
    std::vector<std::string> arguments;                      // the command's own, "--" kept
    ToolOptions options;                                     // the global ones
    std::vector<std::pair<std::string, std::string>> given;  // option, value ("" for a flag), as given
    std::vector<std::string> operands;
    bool versionAsked = false;  // --version or -V

    bool has(std::string_view option) const;
    // The value of `option`, "" when it was not given.
    std::string valueOf(std::string_view option) const;
    // The first operand, "" when there is none.
    std::string firstOperand() const { return operands.empty() ? std::string() : operands[0]; }
};

// What the dispatch sets up before a command runs, as its entry asks: each
// set-up is done there once, never in a command.
enum CommandSetup : unsigned {
    // It asks the daemon over the control socket: SIGINT, SIGTERM, SIGHUP
    // and SIGPIPE remove its reply socket before they end the program
    // (installCleanupOnSignals).
    SETUP_SOCKET_CLEANUP = 1U << 0,
    // It runs until it is stopped: those signals only mark a stop, which
    // ends its waits (stopOnSignals).
    SETUP_STOP_ON_SIGNALS = 1U << 1,
};

// One entry of the command table. Unless it reads its arguments itself, a
// command runs only once they have passed its options and operands.
struct Command {
    const char* name;
    const char* synopsis;  // its own options and operands, as its usage line shows them
    const char* summary;   // one line for the overview
    const char* help;      // the rest of its --help
    std::span<const CommandOption> options = {};
    const char* operand = nullptr;  // what an operand is called ("FILE"); null when it takes none
    size_t maxOperands = 0;
    // The command reads `arguments` itself rather than against `options`.
    bool readsOwnArguments = false;
    unsigned setup = 0;  // CommandSetup flags
    int (*run)(const Invocation& invocation) = nullptr;
};

// The one option of the commands that show either text or one JSON object.
inline constexpr CommandOption JSON_OPTION[] = {
    {"--json", nullptr},
};
