/*
 * Checks the log's path, line format, file copy and clean-up. Dates are built as local time,
 * because the code under test formats local time, and file ages are set by hand instead of waited
 * for. The log path is shared by the whole process, so the test that sets it also clears it.
 */
#include "relay/app/relay_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::time_t localTime(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // Lets mktime work out whether daylight saving applies on that date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

void touch(const std::string& path, std::time_t when) {
    // The temporary stream closes at the end of this statement, so the write is over before utime
    // sets the file's time; a later write would change it again.
    std::ofstream(path) << "x";
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

}  // namespace

TEST(RelayLog, PathCarriesTheStartDateWithoutPadding) {
    // One minute before midnight and, below, midnight itself: a path built from UTC would show
    // another day in most time zones.
    EXPECT_EQ(relayLogPath("SN1", localTime(2026, 3, 9, 23, 59)), "./logs/SN1-2026-3-9.log");
    EXPECT_EQ(relayLogPath("SN1", localTime(2026, 12, 31, 0, 0)), "./logs/SN1-2026-12-31.log");
}

TEST(RelayLog, LineHasDateTagPlaceAndMessageAndIsCut) {
    EXPECT_EQ(relayLogDateTime(localTime(2026, 3, 9, 7, 5)), "2026-03-09 07:05:00");
    const std::string line = formatRelayLogLine("2026-03-09 07:05:00", "main.cpp", 42, "hello");
    EXPECT_EQ(line, "2026-03-09 07:05:00 " BREVALT_RELAY_REVISION "(main.cpp:42)hello\n");
    const std::string longLine =
        formatRelayLogLine("2026-03-09 07:05:00", "main.cpp", 42, std::string(400, 'm'));
    // The 400-byte message is over the limit, so the line is cut to 255 bytes with its line feed
    // kept.
    EXPECT_EQ(longLine.size(), kRelayLogLineMax);
    EXPECT_EQ(longLine.back(), '\n');
}

TEST(RelayLog, AppendsEachLineToTheFileAndGoesOnWithoutIt) {
    brevalt::TempFolder folder;
    const std::string path = folder / "SN1-2026-3-9.log";
    setRelayLogPath(path);
    testing::internal::CaptureStdout();
    RELAY_LOG("first %d", 1);
    RELAY_LOG("[%s]second", "SN1");
    // The folder "missing" does not exist, so opening the file fails and the line reaches standard
    // output only.
    setRelayLogPath(folder / "missing/x.log");
    RELAY_LOG("third");
    // Without this, later tests in the process would still log to a path inside the removed
    // folder.
    setRelayLogPath("");
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string written = brevalt::readFile(path);
    EXPECT_NE(written.find("(relay_log_test.cpp:"), std::string::npos) << written;
    EXPECT_NE(written.find(")first 1\n"), std::string::npos) << written;
    EXPECT_NE(written.find(")[SN1]second\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("third"), std::string::npos);
    EXPECT_NE(printed.find(")third\n"), std::string::npos) << printed;
    // Position 0 means the output begins with exactly the bytes in the file, so both copies of the
    // first two lines are the same.
    EXPECT_EQ(printed.find(written), 0u) << printed;
}

TEST(RelayLog, CleanUpRemovesOnlyRelayLogsOlderThanTheKeptDays) {
    brevalt::TempFolder folder;
    const std::time_t now = localTime(2026, 12, 26, 12, 0);
    const std::time_t eightDaysAgo = now - 8 * 24 * 3600;
    const std::time_t sixDaysAgo = now - 6 * 24 * 3600;
    touch(folder / "SN1-2026-12-18.log", eightDaysAgo);
    touch(folder / "SN2-2026-12-20.log", sixDaysAgo);
    touch(folder / "agent.log.202612180000", eightDaysAgo);  // the agent's own
    touch(folder / "agent.log", eightDaysAgo);
    touch(folder / "SN1", eightDaysAgo);  // a mode file
    // Five files, one removed: the second is too young and the other three do not have a relay
    // log's name, whatever their age.
    EXPECT_EQ(removeOldRelayLogs(folder.path(), now, kRelayLogKeepDays), 1);
    EXPECT_FALSE(fs::exists(folder / "SN1-2026-12-18.log"));
    for (const char* kept : {"SN2-2026-12-20.log", "agent.log.202612180000", "agent.log", "SN1"}) {
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
    }
    EXPECT_EQ(removeOldRelayLogs(folder / "missing", now, kRelayLogKeepDays), 0);
}
