// The entries of the command table, one file under commands/ each.
#pragma once

#include "command.h"

// Each entry is defined in its own file under commands/; command_table.cpp lists them by address,
// and printHelpOf compares against HELP_COMMAND's address.
extern const Command STATUS_COMMAND;
extern const Command SUMMARY_COMMAND;
extern const Command METRICS_COMMAND;
extern const Command WATCH_COMMAND;
extern const Command HISTORY_COMMAND;
extern const Command REPORT_COMMAND;
extern const Command LOG_COMMAND;
extern const Command CACHE_COMMAND;
extern const Command SET_COMMAND;
extern const Command RESET_COMMAND;
extern const Command SETTINGS_COMMAND;
extern const Command MAP_COMMAND;
extern const Command RELOAD_COMMAND;
extern const Command STOP_COMMAND;
extern const Command HELP_COMMAND;
