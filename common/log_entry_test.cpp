/*
 * Compares rendered lines with exact expected text, including member order, escapes and time. The
 * entry helper fixes the caller and the time, so a test varies only level and message. The
 * expected times hold only in the zone named below, since the same instants render differently
 * elsewhere. JSON lines are also parsed again, to show that they are valid and that the message
 * reads back.
 */
#include "common/log_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevalt {
namespace {

using std::chrono::system_clock;

// 2026-12-21 22:40:05 UTC.
const system_clock::time_point kWinter = system_clock::from_time_t(1797892805);
// 2026-07-01 10:00:00 UTC.
const system_clock::time_point kSummer = system_clock::from_time_t(1782900000);

LogEntry entry(LogLevel level, std::string message) {
    return {level, std::move(message), "caller_test.cpp:12", kWinter};
}

// The test runs in the zone CET-1CEST (set by its CMake registration).
TEST(LogEntryTest, TimeIsLocalRfc3339WithOffset) {
    // 22:40:05 UTC gains 3600 seconds in winter, while summer time adds 7200. The 999 milliseconds
    // must not round the second up.
    EXPECT_EQ(formatRfc3339(kWinter), "2026-12-21T23:40:05+01:00");
    EXPECT_EQ(formatRfc3339(kSummer), "2026-07-01T12:00:00+02:00");
    EXPECT_EQ(formatRfc3339(kWinter + std::chrono::milliseconds(999)), "2026-12-21T23:40:05+01:00");
}

TEST(LogEntryTest, JsonLineHasItsMembersInOrderAndEscapesHtmlCharacters) {
    const std::string line = formatJsonLine(entry(LogLevel::Info, "<b>&\"x\"\n"));
    EXPECT_EQ(line,
              "{\"caller\":\"caller_test.cpp:12\",\"level\":\"info\","
              "\"msg\":\"\\u003cb\\u003e\\u0026\\\"x\\\"\\n\","
              "\"time\":\"2026-12-21T23:40:05+01:00\"}\n");
    // An ordered_json keeps the members as they stand in the line; plain json would sort them and
    // hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"caller", "level", "msg", "time"}));
    EXPECT_EQ(parsed["msg"], "<b>&\"x\"\n");
}

TEST(LogEntryTest, JsonLineStaysValidForAnyBytes) {
    const std::string chunk("cut \xE2\x98 ctl \x01 nul \0 sep \xE2\x80\xA8 ok \xC3\xA9", 32);
    const std::string line = formatJsonLine(entry(LogLevel::Error, chunk));
    EXPECT_NE(line.find("cut \\ufffd\\ufffd ctl \\u0001 nul \\u0000 sep \\u2028 ok \xC3\xA9"),
              std::string::npos)
        << line;
    EXPECT_TRUE(nlohmann::json::accept(line));
    EXPECT_EQ(line.back(), '\n');
    // The first line feed is also the last byte, so the entry takes exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    // U+0085 and the other C1 controls end a line for many readers.
    const std::string next = formatJsonLine(entry(LogLevel::Info,
                                                  "a\xC2\x85"
                                                  "b\xC2\x9F"
                                                  "c\xC2\xA0"));
    // U+00A0 is the first code point past the C1 range and stays raw. The literals are split
    // because b and c would otherwise be read as further hex digits.
    EXPECT_NE(next.find("a\\u0085b\\u009fc\xC2\xA0"), std::string::npos) << next;
    EXPECT_EQ(nlohmann::json::parse(next)["msg"],
              "a\xC2\x85"
              "b\xC2\x9F"
              "c\xC2\xA0");
}

TEST(LogEntryTest, TextLineQuotesOnlyValuesThatNeedIt) {
    EXPECT_EQ(formatTextLine(entry(LogLevel::Info, "command_done")),
              "time=\"2026-12-21T23:40:05+01:00\" level=info msg=command_done "
              "caller=\"caller_test.cpp:12\"\n");
    // Unlike in the JSON form, the HTML characters stay as they are; only the line feed is
    // escaped.
    EXPECT_EQ(formatTextLine(entry(LogLevel::Error, "a <b> & c\nd")),
              "time=\"2026-12-21T23:40:05+01:00\" level=error msg=\"a <b> & c\\nd\" "
              "caller=\"caller_test.cpp:12\"\n");
    EXPECT_EQ(
        formatTextLine(entry(LogLevel::Panic, "")),
        "time=\"2026-12-21T23:40:05+01:00\" level=panic msg= caller=\"caller_test.cpp:12\"\n");
}

TEST(LogEntryTest, LevelNames) {
    const std::pair<LogLevel, const char*> names[] = {
        {LogLevel::Panic, "panic"},     {LogLevel::Fatal, "fatal"}, {LogLevel::Error, "error"},
        {LogLevel::Warning, "warning"}, {LogLevel::Info, "info"},   {LogLevel::Debug, "debug"},
        {LogLevel::Trace, "trace"}};
    for (const auto& [level, name] : names) EXPECT_STREQ(logLevelName(level), name);
}

}  // namespace
}  // namespace brevalt
