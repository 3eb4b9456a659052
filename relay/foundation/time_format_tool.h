// TimeFormatTool: static conversions between times since 1970 and local or UTC dates.
// Times are 64-bit throughout, so they hold beyond 2038. Any thread may call them (they
// use the reentrant C library conversions). Invalid input is logged (priority 6, tag
// "TimeFormat") and reported by a negative result.
#pragma once

#include <cstdint>

class TimeFormatTool {
  public:
    // Milliseconds since local midnight of the moment `milliseconds` (since 1970).
    static void formatGmTimestamp(int64_t& result, int64_t milliseconds);

    // Seconds since 1970 of a local date and time, taken as standard (not daylight-
    // saving) time; -1 for an invalid date, -2 for an invalid time of day.
    static int64_t formatTimebyDate(int year, int month, int day, int hour, int minute, int second);

    static void getLocalTimeByGmTimestamp(int& hour, int& minute, int& second, int& millisecond,
                                          int64_t milliseconds);
    // The UTC date of a time in seconds (month 1 to 12).
    static void getDateByTimestamp(int& year, int& month, int& day, int64_t seconds);
    static void getLocalDate(int& year, int& month, int& day);
    static void getLocalDateByGmTimestamp(int& year, int& month, int& day, int64_t milliseconds);
    // Today's local date as yyyymmdd.
    static void getLocalFormatDate(int& date);
    // Local time minus UTC, in whole hours (truncated).
    static int time_getLocalZone();
};
