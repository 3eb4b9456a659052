/*
 * Pins the exact text produced for operands, joins, printf formats and quoting. Nearly every case
 * builds its operands through toLogValue, so the choice of kind by C++ type is tested along with
 * the rendering. Expected strings are compared byte for byte, including the markers for missing
 * and surplus operands.
 */
#include "common/log_value.h"

#include <gtest/gtest.h>

#include <system_error>

namespace brevalt {
namespace {

// Converts mixed arguments to the operand list that the joins and formatPrintf take; with no
// arguments the list is empty.
template <typename... Args>
std::vector<LogValue> values(const Args&... args) {
    return {toLogValue(args)...};
}

TEST(LogValueTest, OperandsRenderByTheirType) {
    EXPECT_EQ(toLogValue("text").text, "text");
    EXPECT_EQ(toLogValue(std::string("s")).text, "s");
    EXPECT_EQ(toLogValue(std::string_view("v")).text, "v");
    EXPECT_EQ(toLogValue(-42).text, "-42");
    EXPECT_EQ(toLogValue(42u).text, "42");
    EXPECT_EQ(toLogValue(1.5).text, "1.5");
    EXPECT_EQ(toLogValue(true).text, "true");
    EXPECT_EQ(toLogValue('x').text, "x");
    // The wording is the platform's own message for the code, so this and the other error cases
    // depend on the system library's texts.
    EXPECT_EQ(toLogValue(std::make_error_code(std::errc::no_such_file_or_directory)).text,
              "No such file or directory");
}

TEST(LogValueTest, AMissingErrorRendersNil) {
    EXPECT_EQ(toLogValue(nil).text, "<nil>");
    EXPECT_EQ(toLogValue(nullptr).text, "<nil>");
    EXPECT_EQ(toLogValue(std::error_code{}).text, "<nil>");
    // A typed null pointer takes a different branch of toLogValue than the nullptr literal, which
    // is matched by its own type.
    const char* none = nullptr;
    EXPECT_EQ(toLogValue(none).text, "<nil>");
}

TEST(LogValueTest, PrintStyleJoinPutsBlanksOnlyBetweenTwoNonStrings) {
    struct Case {
        std::vector<LogValue> operands;
        std::string expected;
    } cases[] = {
        {values("a", "b"), "ab"},
        {values(1, 2), "1 2"},
        {values("n=", 1, 2, "x"), "n=1 2x"},
        {values(1, "x", 2), "1x2"},
        {values("err: ", std::make_error_code(std::errc::timed_out)), "err: Connection timed out"},
        {values(nil, nil), "<nil> <nil>"},
        {values(true, 1.25), "true 1.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPrintStyle(c.operands), c.expected);
}

TEST(LogValueTest, BlankJoinSeparatesEveryOperand) {
    EXPECT_EQ(joinWithBlanks(values("usage:", "ota", 2, "args")), "usage: ota 2 args");
    EXPECT_EQ(joinWithBlanks(values("one")), "one");
}

// Covers verbs that match their operand and verbs that don't. In "%05d" with -12 the sign counts
// towards the width, giving -0012, and 0x263A under %c must come out as three UTF-8 bytes.
TEST(LogValueTest, PrintfFormatsByVerbAndType) {
    struct Case {
        const char* format;
        std::vector<LogValue> operands;
        std::string expected;
    } cases[] = {
        {"uid:%s,sn:%s,action:%s", values(std::string("u1"), "SN", ""), "uid:u1,sn:SN,action:"},
        {"%d|%5d|%-4d|%05d", values(7, 42, 3, -12), "7|   42|3   |-0012"},
        {"%x %X %o", values(255, 255u, 8), "ff FF 10"},
        {"%.2f %g", values(3.14159, 0.5), "3.14 0.5"},
        {"%v %v %v", values("s", 1, false), "s 1 false"},
        {"%q", values("a\"b\n"), "\"a\\\"b\\n\""},
        {"%c%c", values(65, 0x263A), "A\xE2\x98\xBA"},
        {"%ld %zu %lld", values(1L, std::size_t{2}, 3LL), "1 2 3"},
        {"100%%", values(), "100%"},
        {"%.3s|%6s|%-3s|", values("abcdef", "ab", "c"), "abc|    ab|c  |"},
        {"%s", values(std::make_error_code(std::errc::permission_denied)), "Permission denied"},
        {"%s", values(nil), "<nil>"},
        {"%x", values("hi"), "6869"},
        {"%d", values("not a number"), "not a number"},
        {"%s and %s", values("one"), "one and %!s(MISSING)"},
        {"%s", values("one", 2, "three"), "one%!(EXTRA 2, three)"},
        {"tail %", values(), "tail %!(NOVERB)"},
    };
    // The format is streamed into the failure message to show which row of the table failed.
    for (const auto& c : cases)
        EXPECT_EQ(formatPrintf(c.format, c.operands), c.expected) << c.format;
}

TEST(LogValueTest, PrintfKeepsBytesOfAChunkUnchanged) {
    // The explicit length is needed: built from the pointer alone, the string would end at the
    // embedded NUL.
    const std::string chunk("half \xE2\x98 and a NUL \0 inside\n", 25);
    EXPECT_EQ(formatPrintf("%s", values(chunk)), chunk);
}

// Separates the three outcomes of quoteText: named escapes for tab and backslash, \x for other
// controls and for each byte of a cut sequence, and complete UTF-8 left as it is.
TEST(LogValueTest, QuoteEscapesControlsAndBadBytesButKeepsUtf8) {
    EXPECT_EQ(quoteText("plain"), "\"plain\"");
    EXPECT_EQ(quoteText("tab\there\\"), "\"tab\\there\\\\\"");
    EXPECT_EQ(quoteText("\x01\x7f"), "\"\\x01\\x7f\"");
    EXPECT_EQ(quoteText("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(quoteText("cut \xE2\x98"), "\"cut \\xe2\\x98\"");
}

}  // namespace
}  // namespace brevalt
