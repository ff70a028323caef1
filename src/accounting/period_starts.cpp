#include "accounting/period_starts.h"

#include <ctime>

#include "platform/platform.h"

namespace {

// Local midnight starting the given calendar day. Fields out of range carry
// over as mktime normalises them; the daylight-saving flag is left to the
// C library, so that a midnight across a change is not an hour off.
int32_t midnightOf(int year, int month, int day) {
    std::tm fields{};
    fields.tm_year = year;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_isdst = -1;
    return platform::normaliseLocal(fields);
}

bool isLeapYear(int tmYear) {
    const int year = tmYear + 1900;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int tmYear, int month) {
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(tmYear) ? 29 : DAYS[month];
}

// The day of the month on which a billing period begins in that month: the
// bill day, or the month's last day when the month has no such day. A bill
// day below 1 is left to calendar normalisation.
int billDayIn(int tmYear, int month, int32_t billDay) {
    const int last = daysInMonth(tmYear, month);
    return billDay > last ? last : billDay;
}

}  // namespace

PeriodStarts periodStarts(int32_t now, int32_t weekStartDay, int32_t billDay) {
    PeriodStarts starts{};
    std::tm today{};
    if (!platform::localCalendar(now, today))
        return starts;

    starts.todayStart = midnightOf(today.tm_year, today.tm_mon, today.tm_mday);

    // Back to the latest day on weekStartDay: 0 to 6 days for a weekday in
    // range; both numbers are compared as unsigned, as the week start has no
    // range check of its own.
    int weekDay = today.tm_mday + weekStartDay - today.tm_wday;
    if (static_cast<uint32_t>(today.tm_wday) < static_cast<uint32_t>(weekStartDay))
        weekDay -= 7;
    starts.weekStart = midnightOf(today.tm_year, today.tm_mon, weekDay);

    int year = today.tm_year;
    int month = today.tm_mon;
    if (static_cast<uint32_t>(today.tm_mday) < static_cast<uint32_t>(billDayIn(year, month, billDay))) {
        if (--month < 0) {
            month = 11;
            --year;
        }
    }
    starts.billStart = midnightOf(year, month, billDayIn(year, month, billDay));
    return starts;
}
