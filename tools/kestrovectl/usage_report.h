// The report page: one self-contained HTML page of the usage log's figures
// that a person opens in a browser, from a file or a mail: this billing
// period day by day against its limits, the last billing periods, weeks and
// hours, each as the history's chart and as a table of totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool_options.h"
#include "usage_estimate.h"
#include "usage_history.h"

// How many rows each part of the page shows.
inline constexpr int REPORT_PERIODS = 12;
inline constexpr int REPORT_WEEKS = 8;
inline constexpr int REPORT_HOURS = 48;

struct ReportView {
    int32_t now = 0;
    BillingPeriodSpan period;  // the billing period around `now`
    // Every day of that period, the ones still to come included, then the
    // last billing periods, weeks and hours; each with the billing day, its
    // source and the limits.
    HistoryView days;
    HistoryView periods;
    HistoryView weeks;
    HistoryView hours;
    // When the usage log's first record was written (the earliest time of
    // any); none before a first record.
    std::optional<int32_t> logStart;
};

// The view's rows as of `now`, nothing counted yet; the billing day, its
// source and the limits come from `settings`.
ReportView emptyReport(int32_t now, const HistoryView& settings);

// Counts a record into every part of the page that holds its time.
class ReportCounter {
public:
    explicit ReportCounter(ReportView& view)
        : days_(view.days.rows), periods_(view.periods.rows), weeks_(view.weeks.rows), hours_(view.hours.rows),
          logStart_(view.logStart) {}
    void add(const LogRecord& record) {
        if (!logStart_ || record.time < *logStart_)
            logStart_ = record.time;
        days_.add(record);
        periods_.add(record);
        weeks_.add(record);
        hours_.add(record);
    }

private:
    RowCounter days_;
    RowCounter periods_;
    RowCounter weeks_;
    RowCounter hours_;
    std::optional<int32_t>& logStart_;
};

// The page: no script, nothing fetched (its Content-Security-Policy allows
// only its own inline style and SVG), a light and a dark scheme, fit for a
// phone, a desktop and paper. Sizes as the options ask for them; every
// table cell also holds its exact count (data-bytes).
std::string reportHtml(const ReportView& view, const ToolOptions& options);
