// The alert program's records of where an alert went, which status shows,
// and the early warning's state, which metrics keeps: small text files of
// "key value" lines, apart from the daemon's data files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The limit alert's record, which the alert program writes into the bundle
// (the daemon's user writes it there).
inline constexpr const char* LIMIT_ALERT_RECORD_PATH = "/Applications/Kestrove.app/last-alert";
// The early warning's folder: kestrove-metrics.service's own, beside the
// metrics it writes. It holds the state (which period each category was
// warned in) and the last warning's record.
inline constexpr const char* EARLY_WARNING_FOLDER = "/var/lib/kestrove-metrics";
inline constexpr const char* EARLY_WARNING_STATE_NAME = "early-warning";
inline constexpr const char* EARLY_WARNING_RECORD_NAME = "last-warning";

struct AlertRecord {
    std::string event;  // "limit" or "warning"
    int64_t time = 0;
    std::string category;  // empty when the alert program could not learn it
    int percent = 0;
    std::string desktop;
    std::string journal;
    std::vector<std::string> hooks;  // "10-mail exit 0"
    std::string hooksRefused;
};

// False when there is no record at `path` or it is not one.
bool readAlertRecord(const std::string& path, AlertRecord& record);

// The record in the status view's words: what and when, then where it went
// ("desktop: no session", "journal: written", "hooks: 10-mail exit 0").
std::vector<std::string> alertRecordLines(const AlertRecord& record, const std::string& when);
