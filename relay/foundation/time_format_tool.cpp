/*
 * Converts between times counted from 1970 and calendar fields through the C library. Millisecond
 * inputs are first cut to whole seconds, and localAt() then applies the process's time zone; only
 * getDateByTimestamp() works in UTC. The functions share no state of their own, but local results
 * depend on the zone in force at the call.
 */
#include "relay/foundation/time_format_tool.h"

#include <ctime>

#include "relay/foundation/mir_log.h"

namespace {

constexpr char kTag[] = "TimeFormat";

struct tm localAt(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    return local;
}

// The two parts add up to the input again, and rest takes its sign: 1250 gives 1 and 250, -1500
// gives -1 and -500.
void splitMilliseconds(int64_t milliseconds, int64_t& seconds, int64_t& rest) {
    seconds = milliseconds / 1000;  // truncates toward zero
    rest = milliseconds - 1000 * seconds;
}

}  // namespace

void TimeFormatTool::formatGmTimestamp(int64_t& result, int64_t milliseconds) {
    int64_t seconds, rest;
    splitMilliseconds(milliseconds, seconds, rest);
    struct tm local = localAt(seconds);
    // Built from the local clock fields: two hours east of UTC, an input of 0 is 02:00:00, so the
    // result is 7200000.
    result =
        (static_cast<int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
        rest;
}

int64_t TimeFormatTool::formatTimebyDate(int year, int month, int day, int hour, int minute,
                                         int second) {
    // The date is tested first, so a call with both parts invalid returns -1, not -2.
    if (day < 1 || day > 31 || year <= 0 || month < 1 || month > 12) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "err date nYear = %d,nMonth = %d,nDay = %d", year,
                        month, day);
        return -1;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "err time hour = %d,min = %d,sec = %d", hour, minute,
                        second);
        return -2;
    }
    struct tm local {};
    // struct tm counts years from 1900 and months from 0, so January 2040 is stored as 140 and 0.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Zero declares the fields to be standard time. Where daylight saving is in force, 12:00 given
    // here is the moment local clocks show 13:00.
    local.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&local));
}

void TimeFormatTool::getLocalTimeByGmTimestamp(int& hour, int& minute, int& second,
                                               int& millisecond, int64_t milliseconds) {
    int64_t seconds, rest;
    splitMilliseconds(milliseconds, seconds, rest);
    struct tm local = localAt(seconds);
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
    millisecond = static_cast<int>(rest);
}

void TimeFormatTool::getDateByTimestamp(int& year, int& month, int& day, int64_t seconds) {
    // The input is in seconds, unlike the millisecond arguments of the local conversions.
    time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    year = utc.tm_year + 1900;
    month = utc.tm_mon + 1;
    day = utc.tm_mday;
}

void TimeFormatTool::getLocalDate(int& year, int& month, int& day) {
    struct tm local = localAt(time(nullptr));
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
}

void TimeFormatTool::getLocalDateByGmTimestamp(int& year, int& month, int& day,
                                               int64_t milliseconds) {
    struct tm local = localAt(milliseconds / 1000);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
}

void TimeFormatTool::getLocalFormatDate(int& date) {
    int year, month, day;
    getLocalDate(year, month, day);
    // Each part gets its own decimal places, so 5 March 2024 becomes 20240305 and dates sort as
    // numbers.
    date = year * 10000 + month * 100 + day;
}

int TimeFormatTool::time_getLocalZone() {
    struct tm local = localAt(time(nullptr));
    // tm_gmtoff is in seconds east of UTC and includes daylight saving, so the result can change
    // during the year. An offset of 5 h 30 min is 19800 and gives 5.
    return static_cast<int>(local.tm_gmtoff / 3600);
}
