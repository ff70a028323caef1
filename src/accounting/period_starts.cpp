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
// the nearer end of the range when that midnight lies outside it, which
// `inRange` then says. `time` is what normalisation gave, which for such a
// midnight is meaningless.
int32_t withinTimeRange(const std::tm& midnight, int32_t time, bool& inRange) {
    inRange = true;
    // Every midnight from 1902 to 2037 lies inside the range, in any zone.
    if (midnight.tm_year > 1 && midnight.tm_year < 138)
        return time;
    std::tm first{};
    std::tm last{};
    if (!platform::localCalendar(FIRST_TIME, first) || !platform::localCalendar(LAST_TIME, last))
        return time;
    inRange = false;
    if (dateOrder(midnight) > dateOrder(last))
        return LAST_TIME;
    // The first day's midnight lies before the range unless the range
    // begins exactly at it.
    const bool firstIsMidnight = first.tm_hour == 0 && first.tm_min == 0 && first.tm_sec == 0;
    if (dateOrder(midnight) < dateOrder(first) || (dateOrder(midnight) == dateOrder(first) && !firstIsMidnight))
        return FIRST_TIME;
    inRange = true;
    return time;
}

// Local midnight starting the given calendar day. Fields out of range carry
// over as mktime normalises them; the daylight-saving flag is left to the
// C library, so that a midnight across a change is not an hour off.
// `inRange` says whether it lies inside the 32-bit time range.
int32_t midnightOf(int year, int month, int64_t day, bool& inRange) {
    std::tm fields{};
    fields.tm_year = year;
    fields.tm_mon = month;
    fields.tm_mday = static_cast<int>(std::clamp(day, -MAX_DAY_FIELD, MAX_DAY_FIELD));
    fields.tm_isdst = -1;
    const int32_t time = platform::normaliseLocal(fields);
    return withinTimeRange(fields, time, inRange);
}

// The same, where only the time matters: a next start, given as the range's
// end when it lies beyond it.
int32_t midnightOf(int year, int month, int64_t day) {
    bool inRange = true;
    return midnightOf(year, month, day, inRange);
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

// The day of today's month (carried over as normalisation does) of the
// latest day, today included, on weekStartDay: 0 to 6 days back for a
// weekday in range; both numbers are compared as unsigned, as the week start
// has no range check of its own. In 64 bits, as a week start from a damaged
// record may lie anywhere in the 32-bit range.
int64_t weekStartField(const std::tm& today, int32_t weekStartDay) {
    int64_t weekDay = int64_t{today.tm_mday} + weekStartDay - today.tm_wday;
    if (static_cast<uint32_t>(today.tm_wday) < static_cast<uint32_t>(weekStartDay))
        weekDay -= 7;
    return weekDay;
}

// The month whose bill day begins the current billing period: today's, or
// the one before when today comes before its bill day.
void billMonthOf(const std::tm& today, int32_t billDay, int& year, int& month) {
    year = today.tm_year;
    month = today.tm_mon;
    if (static_cast<uint32_t>(today.tm_mday) >= static_cast<uint32_t>(billDayIn(year, month, billDay)))
        return;
    if (--month < 0) {
        month = 11;
        --year;
    }
}

// The first start after today of a bill day below 1, which counts back from
// the month's first day: such a start lies after today from the month after
// the one that holds today + 1 - billDay days on.
int32_t nextStartOfLowBillDay(const std::tm& today, int32_t billDay) {
    const int64_t day = std::max<int64_t>(billDay, -MAX_DAY_FIELD);
    std::tm reach{};
    reach.tm_year = today.tm_year;
    reach.tm_mon = today.tm_mon;
    reach.tm_mday = static_cast<int>(today.tm_mday + 1 - day);
    reach.tm_hour = 12;
    reach.tm_isdst = -1;
    platform::normaliseLocal(reach);
    return midnightOf(reach.tm_year, reach.tm_mon + 1, day);
}

}  // namespace

PeriodStarts periodStarts(int32_t now, int32_t weekStartDay, int32_t billDay) {
    PeriodStarts starts{};
    std::tm today{};
    if (!platform::localCalendar(now, today))
        return starts;

    starts.todayStart = midnightOf(today.tm_year, today.tm_mon, today.tm_mday, starts.todayInRange);
    starts.nextDayStart = midnightOf(today.tm_year, today.tm_mon, int64_t{today.tm_mday} + 1);
    starts.weekStart = midnightOf(today.tm_year, today.tm_mon, weekStartField(today, weekStartDay), starts.weekInRange);

    int year = 0;
    int month = 0;
    billMonthOf(today, billDay, year, month);
    starts.billStart = midnightOf(year, month, billDayIn(year, month, billDay), starts.billInRange);
    return starts;
}

NextPeriodStarts nextPeriodStarts(int32_t now, int32_t weekStartDay, int32_t billDay) {
    NextPeriodStarts next{};
    std::tm today{};
    if (!platform::localCalendar(now, today))
        return next;

    next.day = midnightOf(today.tm_year, today.tm_mon, int64_t{today.tm_mday} + 1);

    // Whole weeks on from the current start to the first day after today; a
    // start that already lies after today is itself the next.
    const int64_t weekDay = weekStartField(today, weekStartDay);
    const int64_t weeks = weekDay > today.tm_mday ? 0 : (today.tm_mday - weekDay) / 7 + 1;
    next.week = midnightOf(today.tm_year, today.tm_mon, weekDay + 7 * weeks);

    if (billDay < 1) {
        next.bill = nextStartOfLowBillDay(today, billDay);
        return next;
    }
    int year = 0;
    int month = 0;
    billMonthOf(today, billDay, year, month);
    if (++month > 11) {
        month = 0;
        ++year;
    }
    next.bill = midnightOf(year, month, billDayIn(year, month, billDay));
    return next;
}

int32_t dayOfMonth(int32_t time) {
    std::tm fields{};
    return platform::localCalendar(time, fields) ? fields.tm_mday : 0;
}
