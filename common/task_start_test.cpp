/*
 * Checks both outcomes of starting a task: a body that runs and can be joined, and, under an
 * address-space limit, a failure that is logged while the caller carries on.
 */
#include "common/task_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/test_support/log_capture.h"

namespace brevalt {
namespace {

// Leaves the process too little address space for another thread's stack,
// as a system out of memory or threads does.
void leaveNoRoomForThreads() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t now = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // The limit is the current size plus 1 MiB: 50000 pages of 4096 bytes give 204800000 + 1048576
    // = 205848576.
    const rlimit limit{now + (1u << 20), now + (1u << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
}

// The limit is set in the death test's child process, so the test program itself keeps its address
// space; the exit code carries the verdict.
TEST(TaskStartDeathTest, AFacilityWithoutATaskIsLoggedAndTheProgramGoesOn) {
    EXPECT_EXIT(
        {
            LogCapture log;
            leaveNoRoomForThreads();
            bool ran = false;
            std::thread task = startTask("report loop", [&] { ran = true; });
            const bool detached = startDetachedTask("menu loop", [&] { ran = true; });
            int failures = 0;
            for (const auto& entry : log.entries()) {
                if (entry.level == LogLevel::Error &&
                    (entry.message.rfind("report loop: no task (", 0) == 0 ||
                     entry.message.rfind("menu loop: no task (", 0) == 0) &&
                    entry.message.ends_with("); it stays off")) {
                    ++failures;
                }
            }
            ::_exit(!task.joinable() && !detached && !ran && failures == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TaskStartTest, ATaskRunsItsBody) {
    bool ran = false;
    std::thread task = startTask("report loop", [&] { ran = true; });
    ASSERT_TRUE(task.joinable());
    // join() orders the body's write before the read of ran, so a plain bool is enough.
    task.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace brevalt
