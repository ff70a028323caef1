#include "accounting/period_starts.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/platform.h"

namespace {

constexpr int32_t FIRST_TIME = std::numeric_limits<int32_t>::min();
constexpr int32_t LAST_TIME = std::numeric_limits<int32_t>::max();

// Every 32-bit time lies within about 25,000 days of any other: a day field
// held to this many days either side of a month lands just as far outside
// the range as the day it stands for, and mktime never overflows on it.
constexpr int64_t MAX_DAY_FIELD = 400'000;

// A normalised calendar date as one number that orders dates.
int64_t dateOrder(const std::tm& fields) {
    return (int64_t{fields.tm_year} * 12 + fields.tm_mon) * 32 + fields.tm_mday;
}

// The 32-bit time of the midnight that the normalised `midnight` names, or
// the nearer end of the range when that midnight lies outside it. `time` is
// what normalisation gave, which for such a midnight is meaningless.
int32_t withinTimeRange(const std::tm& midnight, int32_t time) {
    // Every midnight from 1902 to 2037 lies inside the range, in any zone.
    if (midnight.tm_year > 1 && midnight.tm_year < 138)
        return time;
    std::tm first{};
    std::tm last{};
    if (!platform::localCalendar(FIRST_TIME, first) || !platform::localCalendar(LAST_TIME, last))
        return time;
    if (dateOrder(midnight) > dateOrder(last))
        return LAST_TIME;
    // The first day's midnight lies before the range unless the range
    // begins exactly at it.
    const bool firstIsMidnight = first.tm_hour == 0 && first.tm_min == 0 && first.tm_sec == 0;
    if (dateOrder(midnight) < dateOrder(first) || (dateOrder(midnight) == dateOrder(first) && !firstIsMidnight))
        return FIRST_TIME;
    return time;
}

// Local midnight starting the given calendar day. Fields out of range carry
// over as mktime normalises them; the daylight-saving flag is left to the
// C library, so that a midnight across a change is not an hour off.
int32_t midnightOf(int year, int month, int64_t day) {
    std::tm fields{};
    fields.tm_year = year;
    fields.tm_mon = month;
    fields.tm_mday = static_cast<int>(std::clamp(day, -MAX_DAY_FIELD, MAX_DAY_FIELD));
    fields.tm_isdst = -1;
    const int32_t time = platform::normaliseLocal(fields);
    return withinTimeRange(fields, time);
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
    starts.nextDayStart = midnightOf(today.tm_year, today.tm_mon, int64_t{today.tm_mday} + 1);

    // Back to the latest day on weekStartDay: 0 to 6 days for a weekday in
    // range; both numbers are compared as unsigned, as the week start has no
    // range check of its own. In 64 bits, as a week start from a damaged
    // record may lie anywhere in the 32-bit range.
    int64_t weekDay = int64_t{today.tm_mday} + weekStartDay - today.tm_wday;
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

int32_t dayOfMonth(int32_t time) {
    std::tm fields{};
    return platform::localCalendar(time, fields) ? fields.tm_mday : 0;
}
