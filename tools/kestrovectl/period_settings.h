// Where the history and the report take the billing day, the week start
// day and the monthly limits from: the running daemon, else the summary cache it would start
// from; HistoryView's defaults when neither gives them.
#pragma once

#include "tool_options.h"
#include "usage_history.h"

// The billing day, week start day and monthly limits of the running daemon, into `view`;
// its reply also makes it sample, which writes usage that has waited long
// enough into the log read next. False when it does not answer.
bool periodSettingsFromDaemon(const ToolOptions& options, HistoryView& view);

// The same from the summary cache, when the daemon would start from it.
bool periodSettingsFromCache(HistoryView& view);
