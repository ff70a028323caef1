// Which limit the daemon's alert is about. The daemon starts the alert
// program with its three texts alone, the same for every category, so the
// program asks the daemon for its summary, as kestrovectl does, and reads
// the limits and totals there.

#pragma once

#include <string>

#include "accounting/usage_summary.h"
#include "alert_delivery.h"

// Asks the daemon's control socket for the summary; false when no daemon
// answers within two seconds (it may have started the alert on its way out).
bool fetchDaemonSummary(const DeliveryPaths& paths, UsageSummary& summary);

// The category whose alert the daemon has just started: one whose flag is
// set and whose billing period has reached its limit, wifi before cellular
// as the daemon checks them. When both qualify, the one that
// `lastCategory` (the last alert's) does not name: its alert was the
// earlier one. Facts with no category when none qualifies.
AlertFacts limitReached(const UsageSummary& summary, const std::string& lastCategory);

// The category the record at `path` names; empty when there is none.
std::string recordedCategory(const std::string& path);
