#include "period_settings.h"

#include <string>

#include "accounting/usage_summary.h"
#include "common/data_folder.h"
#include "control_client.h"
#include "data_files.h"

namespace {

void takeSettings(const UsageSummary& summary, HistoryView& view) {
    view.billDay = summary.billDay;
    // A weekday, Sunday (0) to Saturday (6); anything else only a hand-made
    // record holds, and its weeks would not be seven days long: such a
    // record's weeks are shown from Monday, as every record the daemon
    // makes has them.
    if (summary.weekStartDay >= 0 && summary.weekStartDay <= 6)
        view.weekStartDay = summary.weekStartDay;
    view.wifiLimit = summary.wifiMonthlyLimit;
    view.cellularLimit = summary.gprsMonthlyLimit;
}

}  // namespace

bool periodSettingsFromDaemon(const ToolOptions& options, HistoryView& view) {
    ControlClient client;
    UsageSummary summary{};
    std::string error;
    if (!client.open(error) || !client.fetchSummary(options.timeoutSeconds, summary, error))
        return false;
    takeSettings(summary, view);
    return true;
}

bool periodSettingsFromCache(HistoryView& view) {
    SummaryCacheFile cache;
    std::string error;
    if (!readSummaryCache(dataFolderPath(SUMMARY_CACHE_NAME), cache, error) || !cache.accepted)
        return false;
    takeSettings(cache.saved.record, view);
    return true;
}
