/*
 * Runs the bridge over the headless backend, with the test's own thread acting as the main thread.
 * Most tests put their steps in the ready callback, which runs on another task while
 * configureWebview() or Run() keeps the test's thread in the application loop. A quit request or a
 * signal ends that loop, and only then are the collected results compared. A ready callback that
 * forgets to quit therefore hangs its test.
 */
#include "agent/tray/status_bar_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "agent/tray/headless_backend.h"
#include "agent/tray/icon_image.h"
#include "common/test_support/stderr_capture.h"
#include "common/test_support/wait_until.h"

namespace brevalt::tray {
namespace {

// The false leaves quitting on signals off; only the termination test turns it on.
std::unique_ptr<StatusBarBridge> headlessBridge() {
    return std::make_unique<StatusBarBridge>(std::make_unique<HeadlessBackend>(false));
}

TEST(StatusBarBridgeTest, ReadyRunsOnItsOwnTaskAndExitOnTheMainThreadOnce) {
    auto bridge = headlessBridge();
    const auto mainThread = std::this_thread::get_id();
    std::thread::id readyThread;
    std::thread::id exitThread;
    std::atomic<int> exits{0};
    bridge->Register(
        [&] {
            // Stored before the quit that ends the loop, so the value is there when the checks
            // below read it.
            readyThread = std::this_thread::get_id();
            bridge->Quit();
            // The repeated request must not lead to a second exit callback, hence the expected
            // count of 1.
            bridge->Quit();
        },
        [&] {
            exitThread = std::this_thread::get_id();
            ++exits;
        });
    bridge->configureWebview("BrevaltStreamingAgent", 490, 290);

    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitThread, mainThread);
    EXPECT_NE(readyThread, mainThread);
    // A default id means the ready callback never ran; the check against mainThread alone would
    // pass in that case too.
    EXPECT_NE(readyThread, std::thread::id());
}

TEST(StatusBarBridgeTest, RunOnMainCarriesWorkToTheMainThreadAndWaits) {
    auto bridge = headlessBridge();
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool returnedAfterWork = false;
    bridge->Register(
        [&] {
            bool done = false;
            bridge->runOnMain([&] {
                ranOn = std::this_thread::get_id();
                done = true;
            });
            // If runOnMain() came back before the work had run, done would still be false here.
            returnedAfterWork = done;
            bridge->Quit();
        },
        {});
    bridge->configureWebview("BrevaltStreamingAgent", 490, 290);
    EXPECT_EQ(ranOn, mainThread);
    EXPECT_TRUE(returnedAfterWork);
}

TEST(StatusBarBridgeTest, RunOnMainRunsInlineOnTheMainThreadAndRefusesAfterTheEnd) {
    auto bridge = headlessBridge();
    bool ranInline = false;
    // No loop is running yet, so this would hang if the call queued its work and waited instead of
    // running it in place.
    EXPECT_TRUE(bridge->runOnMain([&] { ranInline = true; }));
    EXPECT_TRUE(ranInline);

    bridge->Register({}, {});
    // Quitting before the loop starts has to be remembered, or configureWebview() below would
    // never return.
    bridge->Quit();
    bridge->configureWebview("BrevaltStreamingAgent", 490, 290);

    bool ranAfterEnd = false;
    // Asked from another thread, since that is where a wait for the ended loop could last forever.
    // The work must be refused, not merely delayed.
    std::thread late([&] { EXPECT_FALSE(bridge->runOnMain([&] { ranAfterEnd = true; })); });
    late.join();
    EXPECT_FALSE(ranAfterEnd);
}

// The counter is a plain int, so increments that overlapped could be lost. Eight tasks with 100
// calls each must give exactly 800.
TEST(StatusBarBridgeTest, WorkFromManyTasksRunsOneAtATime) {
    auto bridge = headlessBridge();
    int counter = 0;  // touched only on the main thread
    bridge->Register(
        [&] {
            std::vector<std::thread> tasks;
            for (int t = 0; t < 8; ++t) {
                tasks.emplace_back([&] {
                    for (int i = 0; i < 100; ++i) bridge->runOnMain([&] { ++counter; });
                });
            }
            // The tasks are joined before the quit; work handed over after the end would be
            // refused and missing from the count.
            for (auto& task : tasks) task.join();
            bridge->Quit();
        },
        {});
    bridge->configureWebview("BrevaltStreamingAgent", 490, 290);
    EXPECT_EQ(counter, 800);
}

TEST(StatusBarBridgeTest, TerminationSignalsEndTheApplicationThroughTheExitCallbackOnce) {
    StatusBarBridge bridge(std::make_unique<HeadlessBackend>(/*quitOnSignals=*/true));
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> exits{0};
    std::thread::id exitThread;
    // The ready callback never calls Quit(), so the loop can end only through the signals. Two are
    // sent in a row to show that the exit callback still runs once.
    bridge.Register(
        [] {
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGINT);
        },
        [&] {
            exitThread = std::this_thread::get_id();
            ++exits;
        });
    bridge.configureWebview("BrevaltStreamingAgent", 490, 290);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitThread, mainThread);
}

// A bridge over a headless backend the test can look into.
struct MenuFixture {
    // The bridge owns and deletes the backend; this pointer is only a view of it. It must stay
    // declared before bridge, whose initialiser reads it.
    HeadlessBackend* backend = new HeadlessBackend(false);
    StatusBarBridge bridge{std::unique_ptr<StatusBarBackend>(backend)};

    // Runs `body` as the ready callback, then ends the application.
    void run(const std::function<void()>& body) {
        // Registers on the fixture's bridge, so run() may be called once per fixture. The
        // reference to body stays valid because the loop returns only after body has finished and
        // asked to quit.
        bridge.Register(
            [&] {
                body();
                bridge.Quit();
            },
            {});
        bridge.configureWebview("BrevaltStreamingAgent", 490, 290);
    }
    std::string menu() {
        std::string text;
        // Read on the main thread, where the changes are made, so the description can't catch one
        // halfway.
        bridge.runOnMain([&] { text = backend->describe(); });
        return text;
    }
};

TEST(StatusBarBridgeMenuTest, ItemsAndSeparatorsTakeNumbersFromOneAndUpdatesKeepTheirPlace) {
    MenuFixture f;
    std::string before;
    std::string hidden;
    std::string after;
    std::vector<std::uint32_t> ids;
    f.run([&] {
        MenuItem* start = f.bridge.AddMenuItem("Start", "");
        MenuItem* stop = f.bridge.AddMenuItem("Stop", "");
        f.bridge.AddSeparator();
        MenuItem* exit = f.bridge.AddMenuItem("Exit", "Quit the whole app");
        ids = {start->id(), stop->id(), exit->id()};
        before = f.menu();
        // Start ends up disabled and Stop is back to enabled. Each change must alter the entry
        // where it stands instead of adding another at the end.
        start->Disable();
        stop->Disable();
        stop->Enable();
        exit->Hide();
        hidden = f.menu();
        exit->Show();
        after = f.menu();
    });
    // The separator took number 3, so Exit is 4.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(before,
              "icon=none title=\"\" items=1:\"Start\":enabled,2:\"Stop\":enabled,3:-,"
              "4:\"Exit\":enabled");
    EXPECT_EQ(hidden,
              "icon=none title=\"\" items=1:\"Start\":disabled,2:\"Stop\":enabled,3:-,"
              "4:\"Exit\":hidden");
    EXPECT_EQ(after,
              "icon=none title=\"\" items=1:\"Start\":disabled,2:\"Stop\":enabled,3:-,"
              "4:\"Exit\":enabled");
}

TEST(StatusBarBridgeMenuTest, ImageAndTitleReachTheStatusItemOnlyAfterLaunch) {
    MenuFixture f;
    RgbaImage red;
    red.width = red.height = 3;
    for (int i = 0; i < 9; ++i) red.rgba.insert(red.rgba.end(), {200, 10, 20, 255});
    f.bridge.SetTitle("too early");  // before launching: nothing visible
    std::string shown;
    std::vector<int> positions;
    const auto position = [&] {
        // Stays -1 if the work is refused, which none of the expected positions matches.
        int value = -1;
        f.bridge.runOnMain([&] { value = f.backend->imagePosition(); });
        positions.push_back(value);
    };
    f.run([&] {
        position();
        f.bridge.SetTemplateIcon({});  // empty bytes are not an image
        position();
        f.bridge.SetTemplateIcon(encodeIconFile(red));
        f.bridge.SetTitle("");
        position();
        shown = f.menu();
        f.bridge.SetTitle("Brevalt");
        position();
    });
    // The colour is the red, green and blue of the image in hexadecimal: 200, 10, 20 becomes c8,
    // 0a, 14.
    EXPECT_EQ(shown, "icon=#c80a14 title=\"\" items=");
    // In order: 0 after launch, 0 after the empty image, 1 with an image and an empty title, 2
    // once the title has text.
    EXPECT_EQ(positions, (std::vector<int>{0, 0, 1, 2}));
}

TEST(StatusBarBridgeMenuTest, AClickReachesOnlyATaskWaitingOnItsItem) {
    MenuFixture f;
    std::optional<size_t> taken;
    f.run([&] {
        MenuItem* item = f.bridge.AddMenuItem("Stop", "");
        // Nobody waits: dropped, and not delivered to the wait below.
        f.bridge.barnixMenuItemSelected(item->id());
        EXPECT_FALSE(waitForClick({&item->ClickedCh}, std::chrono::milliseconds(50)));
        std::atomic<bool> tookOne{false};
        // A click made before the wait below has begun is dropped, so one click might be lost. The
        // clicker repeats it until tookOne reports that the wait has ended.
        std::thread clicker([&] {
            // The click arrives from the main thread, as a native one does.
            waitUntil(
                [&] {
                    f.bridge.runOnMain([&] { f.bridge.barnixMenuItemSelected(item->id()); });
                    return tookOne.load();
                },
                std::chrono::seconds(10));
        });
        taken = waitForClick({&item->ClickedCh}, std::chrono::seconds(10));
        tookOne = true;
        clicker.join();
    });
    // The result is the position in the list of channels passed to the wait, not the item number,
    // which is 1 here.
    EXPECT_EQ(taken, std::optional<size_t>(0));
}

TEST(StatusBarBridgeMenuTest, AnUnknownItemNumberIsLogged) {
    MenuFixture f;
    StderrCapture err;
    f.run([&] {
        f.bridge.AddMenuItem("Stop", "");
        f.bridge.barnixMenuItemSelected(99);
    });
    EXPECT_NE(err.text().find("No menu item with ID 99"), std::string::npos) << err.text();
}

// Nine opaque pixels of one colour, four bytes each, so the backend can report the image as a
// single colour.
RgbaImage plainImage(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    RgbaImage image;
    image.width = image.height = 3;
    for (int i = 0; i < 9; ++i) image.rgba.insert(image.rgba.end(), {red, green, blue, 255});
    return image;
}

TEST(StatusBarBridgeMenuTest, AnItemImageReachesOnlyTheItemWithThatNumber) {
    MenuFixture f;
    std::vector<std::string> icons;
    const auto look = [&](std::uint32_t id) {
        f.bridge.runOnMain([&] { icons.push_back(f.backend->itemIcon(id)); });
    };
    f.run([&] {
        MenuItem* start = f.bridge.AddMenuItem("Start", "");
        MenuItem* stop = f.bridge.AddMenuItem("Stop", "");
        f.bridge.SetMenuItemIcon({}, start->id());  // empty bytes are not an image
        look(start->id());
        f.bridge.SetMenuItemIcon(encodeIconFile(plainImage(0, 128, 255)), stop->id());
        f.bridge.SetMenuItemIcon(encodeIconFile(plainImage(1, 2, 3)), 77);  // no such item
        look(start->id());
        look(stop->id());
        // Not empty, so the bridge passes the bytes on unchecked; it is the backend that finds
        // them undecodable.
        f.bridge.SetMenuItemIcon({1, 2, 3}, start->id());
        look(start->id());
        look(77);
    });
    // Start has no image after the empty bytes, and none after the images for Stop and 77. Stop
    // then shows 0, 128, 255 as 0080ff, Start reports the bad bytes, and the unknown 77 gives an
    // empty string.
    EXPECT_EQ(icons, (std::vector<std::string>{"none", "none", "#0080ff", "undecodable", ""}));
}

TEST(StatusBarBridgeWindowTest, TheConfiguredWindowShowsTheAddressLaterOnTheMainThread) {
    MenuFixture f;
    std::string beforeMainThreadRan;
    std::string shown;
    f.run([&] {
        // Hand the request over while the main thread is busy: it must not
        // wait for it.
        f.bridge.runOnMain([&] {
            f.bridge.showAppWindow("http://127.0.0.1:8080/about");
            // The main thread is still inside this block, so a queued request can't have been
            // handled. Had showAppWindow() acted at once, the window would already be shown.
            beforeMainThreadRan = f.backend->window();
        });
        // showAppWindow() gives no sign of completion, so the window is polled until it changes.
        waitUntil([&] {
            f.bridge.runOnMain([&] { shown = f.backend->window(); });
            return shown != "hidden";
        });
    });
    EXPECT_EQ(beforeMainThreadRan, "hidden");
    EXPECT_EQ(shown, "shown http://127.0.0.1:8080/about");
}

TEST(StatusBarBridgeWindowTest, RunRegistersAndRunsTheLoopWithoutAWindowToShow) {
    HeadlessBackend* backend = new HeadlessBackend(false);
    StatusBarBridge bridge{std::unique_ptr<StatusBarBackend>(backend)};
    const auto mainThread = std::this_thread::get_id();
    std::thread::id exitThread;
    std::string window;
    std::string menu;
    bridge.Run(
        [&] {
            bridge.AddMenuItem("Start", "");
            bridge.showAppWindow("http://127.0.0.1:8080/");
            // Queued after the request above: by now it has been handled.
            bridge.runOnMain([&] {
                window = backend->window();
                menu = backend->describe();
            });
            bridge.Quit();
        },
        [&] { exitThread = std::this_thread::get_id(); });
    EXPECT_EQ(exitThread, mainThread);
    // Run() configures no window, so the request to show an address has no effect, while the menu
    // item added before it still appears.
    EXPECT_EQ(window, "hidden");
    EXPECT_EQ(menu, "icon=none title=\"\" items=1:\"Start\":enabled");
}

}  // namespace
}  // namespace brevalt::tray
