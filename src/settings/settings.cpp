#include "settings/settings.h"

#include <string>

#include "accounting/period_starts.h"
#include "accounting/waiting_usage.h"
#include "platform/platform.h"
#include "settings/property_values.h"
#include "usagelog/usage_log.h"

namespace {

// The billing day of a string or a number; any other value counts as
// absent, that is the text "1".
int32_t billDayOf(platform::PropertyValue value) {
    if (!isScalar(value))
        return platform::intValueOfText("1");
    return platform::intValue(value);
}

}  // namespace

SettingsReading readSettings(const platform::PropertyList& settings) {
    SettingsReading reading;
    reading.billDayWritten = settings.value(BILL_DAY_KEY);
    reading.wifiLimitWritten = settings.value(WIFI_LIMIT_KEY);
    reading.gprsLimitWritten = settings.value(GPRS_LIMIT_KEY);
    reading.billDay = billDayOf(reading.billDayWritten);
    reading.wifiLimit = sizeFigureOf(reading.wifiLimitWritten);
    reading.gprsLimit = sizeFigureOf(reading.gprsLimitWritten);
    return reading;
}

namespace {

// A new limit re-arms its category's alert; the same limit, however it is
// written (1G or 1024M), leaves a raised alert raised.
void applyLimit(uint64_t limit, uint64_t& configured, uint32_t& alerted) {
    if (limit == configured)
        return;
    configured = limit;
    alerted = 0;
}

void applyLimits(const SettingsReading& settings, UsageSummary* summary) {
    applyLimit(settings.wifiLimit, summary->wifiMonthlyLimit, summary->wifiAlerted);
    applyLimit(settings.gprsLimit, summary->gprsMonthlyLimit, summary->gprsAlerted);
}

enum class BillDayChange { applied, rebuildFailed };

// The billing block counts the period of the summary's billing day at `now`.
void markBillingPeriod(PeriodMarks* marks, const UsageSummary& summary, int32_t now) {
    if (marks == nullptr)
        return;
    markBillingPeriodAt(*marks, summary, now, platform::secondsSinceBoot());
}

// The usage still waiting for the log that the billing period beginning at
// `starts` holds: each day's part that lies in it, or, where the days are not
// known, all of it, as counted now.
void addWaitingToBillingPeriod(UsageSummary& summary, const WaitingUsage* waiting, const PeriodStarts& starts) {
    if (waiting == nullptr) {
        addTotals(summary.billingPeriod, summary.pending);
        return;
    }
    addWaitingUsageFrom(summary.billingPeriod, *waiting, countedFrom(starts.billStart, starts.billInRange));
}

// Counts the billing period again from the log for a new billing day, so
// that it starts on that day. The running summary keeps everything else:
// its since-boot totals and readings are exact where a rebuild would have
// to guess which records belong to this boot, and its pending usage is in
// no record yet, so each day's part of it that lies in the new period joins
// it. Like a new record, the summary has no limits and no raised alert
// afterwards; the limits are read next. The working summary changes only
// when the rebuild succeeds.
BillDayChange rebuildForBillDay(UsageSummary* summary, const UsageLog& log, int32_t newBillDay, PeriodMarks* marks,
                                const WaitingUsage* waiting) {
    const int32_t now = platform::currentTime();
    UsageSummary rebuilt;
    initSummary(&rebuilt, newBillDay);
    if (log.rebuildSummaryAt(&rebuilt, now) != 0)
        return BillDayChange::rebuildFailed;
    summary->billDay = newBillDay;
    summary->billingPeriod = rebuilt.billingPeriod;
    addWaitingToBillingPeriod(*summary, waiting, periodStarts(now, rebuilt.weekStartDay, newBillDay));
    summary->wifiMonthlyLimit = 0;
    summary->gprsMonthlyLimit = 0;
    summary->wifiAlerted = 0;
    summary->gprsAlerted = 0;
    markBillingPeriod(marks, *summary, now);
    return BillDayChange::applied;
}

// A log without entries has no usage to count in the new periods: the day is
// taken and the totals kept as they are.
bool logHoldsNoEntries(const UsageLog& log) {
    return log.isOpen() && log.header().entryCount == 0;
}

enum class Caller { startUp, reload };

int32_t applySettings(UsageSummary* summary, const UsageLog& log, const platform::PropertyList& settings, Caller caller,
                      PeriodMarks* marks, const WaitingUsage* waiting) {
    if (!settings)
        return 0;

    const SettingsReading reading = readSettings(settings);
    const int32_t newBillDay = reading.billDay;
    if (newBillDay != summary->billDay &&
        rebuildForBillDay(summary, log, newBillDay, marks, waiting) == BillDayChange::rebuildFailed) {
        // At start-up the daemon must serve whatever the log holds; on a
        // reload, a damaged log leaves everything as it was.
        if (caller == Caller::reload && !logHoldsNoEntries(log))
            return -1;
        summary->billDay = newBillDay;
        markBillingPeriod(marks, *summary, platform::currentTime());
    }
    applyLimits(reading, summary);
    return 0;
}

}  // namespace

platform::PropertyList readSettingsList() {
    return platform::loadPropertyList(platform::hostPath(SETTINGS_PLIST_PATH));
}

int32_t billDayAtStart(const platform::PropertyList& settings) {
    return settings ? readSettings(settings).billDay : 1;
}

int32_t loadSettings(UsageSummary* summary, const UsageLog& log, PeriodMarks* marks, const WaitingUsage* waiting) {
    if (summary == nullptr)
        return -1;
    return applySettings(summary, log, readSettingsList(), Caller::reload, marks, waiting);
}

void loadSettingsAtStart(UsageSummary* summary, const UsageLog& log, const platform::PropertyList& settings,
                         PeriodMarks* marks, const WaitingUsage* waiting) {
    if (summary == nullptr)
        return;
    static_cast<void>(applySettings(summary, log, settings, Caller::startUp, marks, waiting));
}
