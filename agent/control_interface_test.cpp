/*
 * Drives ControlInterface directly and checks the hour that livesn reports and the refusal of a
 * start whose uid is empty. Each test runs with a fresh temporary folder as working directory,
 * since the handler uses relative paths. Time comes from now_, so the expected hours are fixed
 * numbers.
 */
#include "agent/control_interface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

using namespace std::chrono;

// The handler without HTTP, in a resources folder that holds no relay.
class ControlInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the change of folder, so that TearDown can leave folder_ before its
        // destructor runs.
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directory(folder_ / "logs");
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    AgentReply handle(const std::string& action, const std::string& uid, const std::string& sn) {
        // A new handler for each call, so the calls of one test share just the fixture's members
        // and the folder.
        const ControlInterface control(agents_, serviceStart_, [this] { return now_; });
        return control.handle({"GET", "/agent", uid, sn, action});
    }

    TempFolder folder_;
    std::filesystem::path previous_;
    std::shared_ptr<AgentMap> agents_ = std::make_shared<AgentMap>();
    std::atomic<bool> serviceStart_{true};
    system_clock::time_point now_;
};

TEST_F(ControlInterfaceTest, LiveSnTellsTheHourOfTheCalendarClock) {
    // The hour counts whole hours since the epoch, rounded down: 3599 seconds is still 0, and
    // 1798277400 / 3600 = 499521.5 gives 499521.
    const struct {
        long long seconds;
        const char* hour;
    } cases[] = {{0, "0"}, {3599, "0"}, {3600, "1"}, {1798277400, "499521"}};
    for (const auto& c : cases) {
        now_ = system_clock::time_point(seconds(c.seconds));
        const AgentReply reply = handle("livesn", "u1", "SN1");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, std::string(R"({"uid":"u1","sn":"SN1","mode":"","hour":")") + c.hour +
                                  R"(","start":"0"})");
    }
}

TEST_F(ControlInterfaceTest, StartWithAnEmptyUidIsRefusedAndLeavesTheUidFileAlone) {
    std::ofstream(folder_ / "uid") << "u1";
    const AgentReply reply = handle("start", "", "SN1");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "invalid uid\n");
    EXPECT_EQ(readFile(folder_ / "uid"), "u1");
    EXPECT_EQ(agents_->find("SN1"), nullptr);
    // livesn needs no uid.
    EXPECT_EQ(handle("livesn", "", "SN1").status, 200);
}

}  // namespace
}  // namespace brevalt
