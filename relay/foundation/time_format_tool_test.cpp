/*
 * Checks the conversions against values worked out by hand for a zone two hours ahead of UTC. The
 * fixture swaps the TZ variable before a test and puts it back afterwards, so results do not
 * depend on the machine's zone. The expected numbers therefore differ from UTC by 7200 seconds.
 */
#include "relay/foundation/time_format_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs the tests of this file in a fixed zone two hours east of UTC, without daylight
// saving, and restores the process's zone afterwards.
class TimeFormatToolTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied into a string, because the setenv() below may invalidate the pointer from
        // getenv().
        saved_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        // POSIX zone strings count hours west of UTC as positive, so -2 means two hours east.
        setenv("TZ", "XYZ-2", 1);
        // localtime_r() is not required to reread TZ, so the change is applied explicitly.
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things to the C library, hence the separate
        // flag.
        if (hadTz_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string saved_;
    bool hadTz_ = false;
};

}  // namespace

TEST_F(TimeFormatToolTest, MillisecondsSinceLocalMidnight) {
    int64_t result = 0;
    // 23:00:00.250 UTC is 01:00:00.250 local time.
    TimeFormatTool::formatGmTimestamp(result, (23 * 3600) * 1000LL + 250);
    EXPECT_EQ(result, 3600 * 1000 + 250);
    TimeFormatTool::formatGmTimestamp(result, 0);
    // The start of 1970 in UTC is already 02:00 local time.
    EXPECT_EQ(result, 2 * 3600 * 1000);
}

TEST_F(TimeFormatToolTest, TimesAfter2038) {
    // 2040-01-01 00:00:00 UTC.
    const int64_t seconds = 2208988800LL;
    // The time is above 2147483647, the largest signed 32-bit value, so narrowing it anywhere
    // would show up below.
    int64_t result = 0;
    TimeFormatTool::formatGmTimestamp(result, seconds * 1000 + 7);
    EXPECT_EQ(result, 2 * 3600 * 1000 + 7);
    int year, month, day;
    TimeFormatTool::getDateByTimestamp(year, month, day, seconds);
    EXPECT_EQ(year, 2040);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(day, 1);
    // 02:00 local is midnight UTC, which leads back to the same number of seconds.
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(2040, 1, 1, 2, 0, 0), seconds);
    TimeFormatTool::getLocalDateByGmTimestamp(year, month, day, (seconds - 1) * 1000);
    EXPECT_EQ(day, 1) << "23:59:59 UTC the day before is already the 1st locally";
}

TEST_F(TimeFormatToolTest, InvalidDatesAndTimes) {
    CaptureStderr();
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(2024, 13, 1, 0, 0, 0), -1);
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(0, 1, 1, 0, 0, 0), -1);
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(2024, 1, 32, 0, 0, 0), -1);
    // Hour 24 and minute 60 are the first values past their ranges.
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(2024, 1, 1, 24, 0, 0), -2);
    EXPECT_EQ(TimeFormatTool::formatTimebyDate(2024, 1, 1, 0, 60, 0), -2);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[TimeFormat] err date nYear = 2024,nMonth = 13,nDay = 1"),
              std::string::npos);
    EXPECT_NE(log.find("[TimeFormat] err time hour = 24,min = 0,sec = 0"), std::string::npos);
}

TEST_F(TimeFormatToolTest, LocalPartsAndZone) {
    int hour, minute, second, millisecond;
    TimeFormatTool::getLocalTimeByGmTimestamp(hour, minute, second, millisecond,
                                              (3600 + 2 * 60 + 3) * 1000LL + 45);
    // The input is 01:02:03.045 UTC; the zone moves only the hour.
    EXPECT_EQ(hour, 3);
    EXPECT_EQ(minute, 2);
    EXPECT_EQ(second, 3);
    EXPECT_EQ(millisecond, 45);
    EXPECT_EQ(TimeFormatTool::time_getLocalZone(), 2);
    int date = 0, year, month, day;
    TimeFormatTool::getLocalFormatDate(date);
    TimeFormatTool::getLocalDate(year, month, day);
    EXPECT_EQ(date, year * 10000 + month * 100 + day);
}
