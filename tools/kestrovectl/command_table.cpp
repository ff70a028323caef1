#include "command_table.h"

#include <iterator>

#include "commands/commands.h"

namespace {

const Command* const COMMANDS[] = {
    &SUMMARY_COMMAND, &WATCH_COMMAND,  &HISTORY_COMMAND,  &LOG_COMMAND,    &CACHE_COMMAND, &SET_COMMAND,
    &RESET_COMMAND,   &SETTINGS_COMMAND, &RELOAD_COMMAND, &STOP_COMMAND,   &HELP_COMMAND,
};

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
