/*
 * Runs the update window on a recording window against a simulated web service. start() builds the
 * updater and both windows, then gives run() a thread of its own, so that the test body can call
 * page functions and wait for their answers. Where a test joins that thread, the join itself
 * proves that run() returned; otherwise TearDown closes the window and joins. The address builder
 * is tested without a window.
 */
#include "tools/ota/update_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_support/wait_until.h"
#include "common/webview/recording_window.h"
#include "tools/ota/test_support/update_fixture.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;

class WindowTest : public UpdateFixture {
  protected:
    void start(const std::string& url) {
        updater_ = updater(url);
        WebWindowOptions options;
        options.trustedOrigin = "https://127.0.0.1:44301";
        window_ = std::make_unique<RecordingWindow>(options);
        updateWindow_ = std::make_unique<UpdateWindow>(*window_, *updater_);
        updateWindow_->open(
            updatePageAddress(WebServiceSim::httpsBase(), "de", "1.0.4", "1.0.5", 1700000000));
        // open() has finished by now, so the loop's thread starts with the page and both bindings
        // set.
        main_ = std::thread([this] { updateWindow_->run(); });
        ASSERT_TRUE(window_->waitRunning());
    }
    // Closing comes first because run() returns only after the window has ended. The join is
    // skipped where a test has already joined.
    void TearDown() override {
        if (window_) window_->pressClose();
        if (main_.joinable()) main_.join();
    }

    // Declared in order of dependence: members are destroyed in reverse, so the UpdateWindow goes
    // before the window and updater it refers to.
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<RecordingWindow> window_;
    std::unique_ptr<UpdateWindow> updateWindow_;
    std::thread main_;
};

TEST(UpdatePage, AddressCarriesLocaleVersionsAndTimeWithTheNewVersionEscaped) {
    EXPECT_EQ(updatePageAddress("https://www.brevalt.com", "fr", "1.0.4", "1.0.5", 1700000000),
              "https://www.brevalt.com/fr/agent_version/upgrade/1.0.4/1.0.5/?t=1700000000");
    // An empty installed version leaves an empty path element, hence the double slash. The
    // slashes, `?` and `#` of the new version are escaped, so it stays one element and cannot
    // start the query early.
    EXPECT_EQ(updatePageAddress("https://b", "en", "", "1.0/../x?y#z", 5),
              "https://b/en/agent_version/upgrade//1.0%2F..%2Fx%3Fy%23z/?t=5");
}

TEST_F(WindowTest, OpensTheUpdatePageWithBothFunctions) {
    start(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    EXPECT_EQ(window_->title(), "BrevaltAgentUpdater");
    EXPECT_EQ(window_->width(), 400);
    EXPECT_EQ(window_->height(), 220);
    EXPECT_FALSE(window_->resizable());
    EXPECT_EQ(window_->navigations(),
              std::vector<std::string>{
                  "https://127.0.0.1:44301/de/agent_version/upgrade/1.0.4/1.0.5/?t=1700000000"});
    EXPECT_EQ(window_->boundNames(), (std::vector<std::string>{"cancel", "update"}));
}

TEST_F(WindowTest, AFailedUpdateResolvesWithItsRowAndTheWindowStays) {
    // No archive is published under this digest, so the service answers 404 and the download step
    // fails.
    start(WebServiceSim::httpsBase() + "/archive/" + md5Hex("none") + "-1.0.5.tgz");
    const auto answer = window_->waitAnswer(window_->call("update"));
    ASSERT_TRUE(answer);
    // A failed update still resolves the promise; the page tells failure from success by the text,
    // not by a rejection.
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(nlohmann::json::parse(answer->resultJson).get<std::string>(),
              "{\"errnum\":1,\"errmsg\":\"download failed\",\"detail\":\"bad status: 404 Not "
              "Found\"}");
    // The window answers the next call too: it did not go after the first.
    const auto again = window_->waitAnswer(window_->call("update"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    EXPECT_TRUE(window_->running());
}

TEST_F(WindowTest, ASuccessResolvesOkRemovesTheArchiveAndClosesTheWindow) {
    start(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    const auto answer = window_->waitAnswer(window_->call("update"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resultJson, "\"ok\"");
    // The answer is sent before terminate(), so the window's end is certain only after the join.
    main_.join();
    EXPECT_TRUE(window_->ended());
    EXPECT_FALSE(fs::exists(archivePath()));
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new");
}

TEST_F(WindowTest, ClosingDuringAnUpdateWaitsForIt) {
    // A stalled download holds the update until the stall time-out (1 s).
    start(WebServiceSim::httpsBase() + "/archive-stall/" + md5Hex("x") + "-1.0.5.tgz");
    const std::string id = window_->call("update");
    // Waits until the service has counted the archive request; otherwise the close could come
    // before the update had begun.
    ASSERT_TRUE(waitUntil([&] { return sim_.command("count archive") == "1"; }));
    window_->pressClose();
    main_.join();
    // run() came back only after the update's answer.
    const auto answer = window_->waitAnswer(id, std::chrono::milliseconds(0));
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->resultJson.find("download failed"), std::string::npos);
}

TEST_F(WindowTest, CancelEndsTheWindow) {
    start(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    const auto answer = window_->waitAnswer(window_->call("cancel"));
    ASSERT_TRUE(answer);
    main_.join();
    EXPECT_TRUE(window_->ended());
    // The archive on offer holds "new", so the old content shows that `cancel` started no update.
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), kOldAgent);
}

}  // namespace
}  // namespace brevalt
