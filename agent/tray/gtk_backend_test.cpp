// The desktop backend under a private Xvfb display (namespaces of its own).
#include "agent/tray/gtk_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "common/test_support/child_program.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/thread_state.h"
#include "common/test_support/wait_until.h"

namespace brevalt::tray {
namespace {

using namespace std::chrono_literals;

// Work handed over before the loop runs waits for the loop and runs on the
// main thread, never on the thread that handed it over.
TEST(GtkBackendTest, WorkQueuedBeforeTheLoopRunsOnTheMainThreadOnceItStarts) {
    TempFolder folder;
    ChildProgram xvfb({"sh", "-c", "exec Xvfb -displayfd 1 -nolisten tcp"},
                      ChildOptions().in(folder.path()).outputTo(folder / "xvfb.out"));
    std::string display;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string text = readFile(folder / "xvfb.out");
            if (text.find('\n') == std::string::npos) return false;
            display = ":" + text.substr(0, text.find('\n'));
            return true;
        },
        10s));
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No session bus: the indicator says so and the loop runs all the same.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ASSERT_TRUE(GtkBackend::canStart());
    GtkBackend backend(/*quitOnSignals=*/false);
    backend.registerDelegate({});

    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<pid_t> handingOver{0};
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    bool ran = false;
    std::thread other([&] {
        handingOver = currentThreadId();
        ran = backend.runOnMain([&] {
            ranOn = std::this_thread::get_id();
            backend.quit();
        });
        returned = true;
    });
    // The loop starts only once the other thread has handed its work over
    // and waits, or has (wrongly) run it itself.
    ASSERT_TRUE(
        waitUntil([&] { return returned || (handingOver && threadSleeps(handingOver)); }, 10s));
    backend.runApplication();
    other.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, mainThread);
}

}  // namespace
}  // namespace brevalt::tray
