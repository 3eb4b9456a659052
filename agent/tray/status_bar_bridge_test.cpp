#include "agent/tray/status_bar_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/tray/headless_backend.h"

namespace brevalt::tray {
namespace {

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
            readyThread = std::this_thread::get_id();
            bridge->Quit();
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
    EXPECT_TRUE(bridge->runOnMain([&] { ranInline = true; }));
    EXPECT_TRUE(ranInline);

    bridge->Register({}, {});
    bridge->Quit();
    bridge->configureWebview("BrevaltStreamingAgent", 490, 290);

    bool ranAfterEnd = false;
    std::thread late([&] { EXPECT_FALSE(bridge->runOnMain([&] { ranAfterEnd = true; })); });
    late.join();
    EXPECT_FALSE(ranAfterEnd);
}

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

}  // namespace
}  // namespace brevalt::tray
