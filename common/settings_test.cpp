/*
 * Runs the three setting readers against environment variables set for one case at a time, and
 * captures stderr where a report is expected or must be absent. The integer tests depend on state
 * that outlives a case: the set of variables already reported, kept for the whole process. String
 * and list readers report nothing, so their tests reuse one variable.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/stderr_capture.h"

namespace brevalt {
namespace {

// Each case uses a variable of its own, so "logged once per variable" does
// not hide the report of a later case.
TEST(Settings, IntegersTakeAGoodValueAndFallBackOnAnythingElse) {
    // Every case is read with fallback 8080 and range 1 to 65535, so 1 and 65535 pass while 0 and
    // 65536 do not. An empty value is silent like an unset one, but two blanks count as a set
    // value that is bad, and are reported.
    struct Case {
        const char* name;
        const char* value;  // null: unset
        long long expected;
        bool logged;
    } cases[] = {
        {"BREVALT_TEST_INT_UNSET", nullptr, 8080, false},
        {"BREVALT_TEST_INT_GOOD", "1935", 1935, false},
        {"BREVALT_TEST_INT_BLANKS", " 7 ", 7, false},
        {"BREVALT_TEST_INT_LOWEST", "1", 1, false},
        {"BREVALT_TEST_INT_HIGHEST", "65535", 65535, false},
        {"BREVALT_TEST_INT_EMPTY", "", 8080, false},
        {"BREVALT_TEST_INT_TRAILING", "80a", 8080, true},
        {"BREVALT_TEST_INT_SUFFIX", "48k", 8080, true},
        {"BREVALT_TEST_INT_WORD", "seven", 8080, true},
        {"BREVALT_TEST_INT_BLANK", "  ", 8080, true},
        {"BREVALT_TEST_INT_ABOVE", "65536", 8080, true},
        {"BREVALT_TEST_INT_BELOW", "0", 8080, true},
        {"BREVALT_TEST_INT_NEGATIVE", "-5", 8080, true},
        {"BREVALT_TEST_INT_OVERFLOW", "99999999999999999999", 8080, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.name, c.value);
        StderrCapture capture;
        EXPECT_EQ(settingInt(c.name, 8080, 1, 65535), c.expected) << c.name;
        const std::string report = capture.text();
        EXPECT_EQ(!report.empty(), c.logged) << c.name << ": " << report;
        // The report has to carry the variable, the value as it was set and the fallback used
        // instead.
        if (c.logged) {
            EXPECT_NE(report.find(c.name), std::string::npos) << report;
            EXPECT_NE(report.find(c.value), std::string::npos) << report;
            EXPECT_NE(report.find("8080"), std::string::npos) << report;
        }
    }
}

// The second read of the same variable must still return the fallback, only without a new line;
// another variable gets its own report.
TEST(Settings, ABadValueIsReportedOncePerVariable) {
    ScopedEnv first("BREVALT_TEST_INT_TWICE", "x");
    ScopedEnv second("BREVALT_TEST_INT_OTHER", "y");
    StderrCapture capture;
    EXPECT_EQ(settingInt("BREVALT_TEST_INT_TWICE", 3, 0, 10), 3);
    EXPECT_EQ(settingInt("BREVALT_TEST_INT_TWICE", 3, 0, 10), 3);
    EXPECT_EQ(settingInt("BREVALT_TEST_INT_OTHER", 4, 0, 10), 4);
    const std::string report = capture.text();
    const auto at = report.find("BREVALT_TEST_INT_TWICE");
    ASSERT_NE(at, std::string::npos) << report;
    // The search resumes one character past the first hit, so any second mention of the name would
    // be found.
    EXPECT_EQ(report.find("BREVALT_TEST_INT_TWICE", at + 1), std::string::npos) << report;
    EXPECT_NE(report.find("BREVALT_TEST_INT_OTHER"), std::string::npos) << report;
}

TEST(Settings, StringsAreTheValueUnlessUnsetOrEmpty) {
    // Strings are not trimmed, unlike integers and list items: " as is " keeps its blanks.
    struct Case {
        const char* value;
        std::string expected;
    } cases[] = {{nullptr, "fallback"}, {"", "fallback"}, {"set", "set"}, {" as is ", " as is "}};
    for (const auto& c : cases) {
        ScopedEnv env("BREVALT_TEST_STRING", c.value);
        EXPECT_EQ(settingString("BREVALT_TEST_STRING", "fallback"), c.expected)
            << (c.value ? c.value : "unset");
    }
}

TEST(Settings, ListsSplitAtCommasAndTrimBlanks) {
    using List = std::vector<std::string>;
    // The fallback stands in for an unset or empty variable only. ",, ," is set, so it gives an
    // empty list and not "a".
    struct Case {
        const char* value;
        const char* fallback;
        List expected;
    } cases[] = {
        {nullptr, "a,b", List{"a", "b"}},
        {"", " a , b ", List{"a", "b"}},
        {" 10.0.0.1 ,,10.0.0.2", "a", List{"10.0.0.1", "10.0.0.2"}},
        {",, ,", "a", List{}},
        {nullptr, "", List{}},
        {nullptr, nullptr, List{}},
        {"one", nullptr, List{"one"}},
    };
    for (const auto& c : cases) {
        ScopedEnv env("BREVALT_TEST_LIST", c.value);
        EXPECT_EQ(settingList("BREVALT_TEST_LIST", c.fallback), c.expected)
            << (c.value ? c.value : "unset");
    }
}

}  // namespace
}  // namespace brevalt
