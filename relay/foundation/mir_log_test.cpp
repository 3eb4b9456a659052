/*
 * Captures the standard streams around each call and compares the exact text printed, brackets and
 * newline included. The cases cover the length limit, null arguments, the choice of stream and the
 * wording of failed checks.
 */
#include "relay/foundation/mir_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(MirLog, LongMessagesAreCutTo1023Characters) {
    std::string message(1500, 'm');
    CaptureStderr();
    __mir_log_print(MIR_LOG_ERROR, "X", "%s", message.c_str());
    EXPECT_EQ(GetCapturedStderr(), "[X] " + std::string(1023, 'm') + "\n");
}

TEST(MirLog, WriteIsNeitherFormattedNorCut) {
    std::string text(1500, 'w');
    // The %d stands behind character 1023, so finding it unchanged proves both that nothing was
    // cut and that nothing was formatted.
    text += "%d";
    CaptureStderr();
    __mir_log_write(MIR_LOG_FATAL, "W", text.c_str());
    EXPECT_EQ(GetCapturedStderr(), "[W] " + text + "\n");
}

TEST(MirLog, NullTagPrintsEmptyBrackets) {
    CaptureStderr();
    __mir_log_print(MIR_LOG_ERROR, nullptr, "hello %d", 7);
    EXPECT_EQ(GetCapturedStderr(), "[] hello 7\n");
}

TEST(MirLog, PriorityChoosesTheStream) {
    struct Case {
        int priority;
        bool toStderr;
    };
    // 0 and 99 lie outside the enum and 5 is a warning; all three must go to standard output,
    // since only 6 and 7 select the error stream.
    for (Case c : {Case{0, false}, Case{2, false}, Case{4, false}, Case{5, false}, Case{6, true},
                   Case{7, true}, Case{99, false}}) {
        CaptureStdout();
        CaptureStderr();
        __mir_log_print(c.priority, "T", "p%d", c.priority);
        // Standard output may be buffered, so the line is pushed out before the capture ends.
        fflush(stdout);
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();
        std::string line = "[T] p" + std::to_string(c.priority) + "\n";
        EXPECT_EQ(c.toStderr ? err : out, line) << c.priority;
        EXPECT_EQ(c.toStderr ? out : err, "") << c.priority;
    }
}

TEST(MirLog, CheckReportTexts) {
    CaptureStderr();
    __mir_log_assert(nullptr, "T", nullptr);
    __mir_log_assert("x > 1", "T", nullptr);
    // With both a condition and a format given, the format wins and the condition is not printed.
    __mir_log_assert("x > 1", "T", "bad x=%d", 0);
    EXPECT_EQ(GetCapturedStderr(),
              "[T] Unspecified assertion failed\n"
              "[T] Assertion failed: x > 1\n"
              "[T] bad x=0\n");
}

TEST(MirLog, CheckMacroYieldsTheConditionAndReportsFailures) {
    CaptureStderr();
    int value = 3;
    // A check that holds prints nothing, so the text expected below comes from the second check
    // alone.
    EXPECT_TRUE(MIR_CHECK(value == 3, "T", "value=%d", value));
    EXPECT_FALSE(MIR_CHECK(value == 4, "T", "value=%d", value));
    EXPECT_EQ(GetCapturedStderr(), "[T] value=3\n");
}
