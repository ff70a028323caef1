#include "usage_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "accounting/period_starts.h"
#include "platform/platform.h"

namespace {

// The number of the local calendar day that holds `time` (days since
// 1970-01-01), counted on the calendar so that a change of daylight-saving
// time moves no day.
int64_t localDayNumber(int32_t time) {
    std::tm fields{};
    if (!platform::localCalendar(time, fields))
        return time / 86400;
    // Days from civil, for the proleptic Gregorian calendar.
    const int64_t year = int64_t{fields.tm_year} + 1900 - (fields.tm_mon < 2 ? 1 : 0);
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t month = fields.tm_mon + 1;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + fields.tm_mday - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

BillingPeriodSpan billingPeriodAround(int32_t now, int32_t billDay) {
    BillingPeriodSpan span;
    // The week start plays no part in the billing period.
    const PeriodStarts starts = periodStarts(now, 0, billDay);
    const int32_t end = nextPeriodStarts(now, 0, billDay).bill;
    if (!starts.billInRange || end <= starts.billStart) {
        span.dated = false;
        return span;
    }
    span.start = starts.billStart;
    span.end = end;
    span.last = end - 1;
    const int64_t first = localDayNumber(span.start);
    const int64_t today = localDayNumber(now);
    // A next start beyond the time range is given as its last second: that
    // day counts whole.
    const int64_t next = localDayNumber(span.end) + (end == std::numeric_limits<int32_t>::max() ? 1 : 0);
    span.days = static_cast<int>(next - first);
    span.daysLeft = static_cast<int>(next - today);
    if (span.daysLeft < 1)
        span.daysLeft = 1;
    return span;
}

int32_t firstEstimateTime(const BillingPeriodSpan& period) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{period.start} + MIN_ESTIMATE_SECONDS,
                                                  std::numeric_limits<int32_t>::max()));
}

bool estimatePeriodTotal(uint64_t used, const BillingPeriodSpan& period, int32_t now, uint64_t& estimate) {
    const int64_t passed = int64_t{now} - period.start;
    const int64_t length = int64_t{period.end} - period.start;
    if (!period.dated || passed < MIN_ESTIMATE_SECONDS || length <= 0)
        return false;
    if (passed >= length) {
        estimate = used;
        return true;
    }
    const long double scaled = static_cast<long double>(used) * length / passed;
    estimate = scaled >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(scaled + 0.5L);
    return true;
}

LimitOutlook limitOutlook(uint64_t limit, uint64_t used, const BillingPeriodSpan& period, int32_t now) {
    LimitOutlook outlook;
    outlook.limit = limit;
    outlook.used = used;
    if (limit == 0)
        return outlook;
    outlook.shareUsed = static_cast<double>(used) / static_cast<double>(limit);
    outlook.passed = used >= limit;
    if (!outlook.passed && period.daysLeft > 0)
        outlook.dailyAllowance = (limit - used) / static_cast<uint64_t>(period.daysLeft);
    outlook.estimated = estimatePeriodTotal(used, period, now, outlook.periodEstimate);
    if (outlook.estimated && !outlook.passed && used > 0) {
        // At the pace so far the limit falls due this long after the start.
        const long double passed = int64_t{now} - period.start;
        const long double due = static_cast<long double>(limit) / static_cast<long double>(used) * passed;
        const long double at = period.start + due;
        if (at < period.end)
            outlook.reachTime = static_cast<int32_t>(std::floor(at));
    }
    return outlook;
}
