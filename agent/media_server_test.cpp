#include "agent/media_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "common/test_support/log_capture.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"

namespace brevalt {
namespace {

using namespace std::chrono_literals;

// A stand-in server: records its pid, then exits as ./mode says or runs
// until it is signalled. The stop command ends every recorded one.
class MediaServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid is written before the mode is read, so even a server that exits at once counts
        // as a start. exec keeps that pid for the sleep, so a signal sent to it ends the whole
        // server. A missing or empty mode file matches no case and leads to the sleep.
        writeScript("server", "echo $$ >> '" + folder_ / "starts" + "'\n" + "case \"$(cat '" +
                                  folder_ / "mode" + "' 2>/dev/null)\" in\n" +
                                  "  exit0) exit 0;;\n  exit3) exit 3;;\nesac\nexec sleep 1000\n");
        // As with killall, the exit status is 0 when at least one process could be signalled and 1
        // when none could. Pids of servers already gone stay in the file and merely make their
        // kill fail.
        writeScript("stop", "found=1\nfor p in $(cat '" + folder_ / "starts" +
                                "' 2>/dev/null); do kill $p 2>/dev/null && found=0; done\n"
                                "exit $found\n");
        options_.startCommand = folder_ / "server";
        options_.stopCommand = folder_ / "stop";
        // Short enough to keep the tests quick, and the base of the 20, 40, 80ms sequence expected
        // below.
        options_.firstRestartDelay = 20ms;
    }

    void writeScript(const std::string& name, const std::string& body) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is run.
        std::ofstream(folder_ / name) << "#!/bin/sh\n" << body;
        ::chmod((folder_ / name).c_str(), 0755);
    }

    // Pids come in launch order: index 0 is the first server, and the size is the number of
    // launches so far.
    std::vector<pid_t> starts() const {
        std::istringstream in(readFile(folder_ / "starts"));
        std::vector<pid_t> pids;
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    bool waitForStarts(std::size_t count) {
        return waitUntil([&] { return starts().size() >= count; }, 10s);
    }

    // The third field of the stat file is the process state. A zombie (Z) has ended and only
    // awaits reaping, so it counts as not alive, as does a pid without a stat file.
    static bool alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, name, state;
        return stat >> pidText >> name >> state && state != "Z";
    }

    static std::vector<std::string> restartLines(const std::vector<LogEntry>& entries) {
        std::vector<std::string> lines;
        for (const auto& entry : entries) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            if (entry.message.rfind("media server stopped while the service is on", 0) == 0) {
                EXPECT_EQ(entry.level, LogLevel::Error);
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    TempFolder folder_;
    MediaServer::Options options_;
};

TEST_F(MediaServerTest, KilledServerIsStartedAgainAndAStopEndsItForGood) {
    LogCapture log;
    MediaServer server(options_);
    server.start();
    server.start();  // already supervising: no second server
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_TRUE(server.supervising());
    ::kill(starts()[0], SIGKILL);
    ASSERT_TRUE(waitForStarts(2));

    server.stop();
    EXPECT_FALSE(server.supervising());
    // Read after stop() has returned, so a restart during the stop would show up as a third pid.
    const auto pids = starts();
    ASSERT_EQ(pids.size(), 2u) << "one server, restarted once, never after the stop";
    EXPECT_FALSE(alive(pids[1]));
    const auto lines = restartLines(log.entries());
    // Only the SIGKILL accounts for a line; the end brought about by stop() must not be reported
    // as a restart.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "media server stopped while the service is on (it ended with signal: killed); "
              "starting it again in 20ms");

    // Start after Stop supervises again.
    server.start();
    // The starts file is never cleared within a test, so the server of the second start() is the
    // third entry.
    ASSERT_TRUE(waitForStarts(3));
    server.stop();
    EXPECT_FALSE(alive(starts()[2]));
}

// The stop command is what ends the server: it finds it still running even
// when it takes its time, and reports success.
TEST_F(MediaServerTest, StopCommandFindsTheServerRunning) {
    // The delay leaves 0.3s in which the server would vanish if ending the supervision alone ended
    // it; the stop script would then find nothing to kill and exit with 1.
    writeScript("slow-stop", "sleep 0.3\nexec '" + folder_ / "stop" + "'\n");
    options_.stopCommand = folder_ / "slow-stop";
    LogCapture log;
    MediaServer server(options_);
    server.start();
    ASSERT_TRUE(waitForStarts(1));
    server.stop();
    EXPECT_FALSE(alive(starts()[0]));
    std::string lines;
    for (const auto& entry : log.entries()) lines += entry.message + "\n";
    EXPECT_NE(lines.find("success! cmd:" + options_.stopCommand + "\n"), std::string::npos)
        << lines;
}

// The menu's Start clicked while Exit runs the stop: the stop still returns,
// and the start takes effect after it.
TEST_F(MediaServerTest, StartDuringAStopComesAfterIt) {
    ASSERT_EQ(::mkfifo((folder_ / "gate").c_str(), 0600), 0);
    writeScript("gated-stop", "if [ ! -e '" + folder_ / "released" + "' ]; then\n" + "  touch '" +
                                  folder_ / "stopping" + "'\n" + "  read line < '" +
                                  folder_ / "gate" + "'\n" + "  touch '" + folder_ / "released" +
                                  "'\nfi\nexec '" + folder_ / "stop" + "'\n");
    options_.stopCommand = folder_ / "gated-stop";
    LogCapture log;
    // Shared with the tasks below, which a failed run leaves blocked.
    auto server = std::make_shared<MediaServer>(options_);
    server->start();
    ASSERT_TRUE(waitForStarts(1));

    auto onTask = [server](void (MediaServer::*call)()) {
        std::packaged_task<void()> task([server, call] { (server.get()->*call)(); });
        auto done = task.get_future();
        std::thread(std::move(task)).detach();
        return done;
    };
    auto stopped = onTask(&MediaServer::stop);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder_ / "stopping"); }, 10s));
    auto started = onTask(&MediaServer::start);
    ASSERT_TRUE(log.waitForMessage("media server: start waits for the stop under way"));
    std::ofstream(folder_ / "gate") << "go\n";

    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop hangs";
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(alive(starts()[0]));
    EXPECT_TRUE(server->supervising());
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_TRUE(alive(starts()[1]));
    server->stop();
    EXPECT_FALSE(alive(starts()[1]));
}

TEST_F(MediaServerTest, EndsOfEveryKindAreLoggedAndRetriedWithAGrowingDelay) {
    const struct {
        const char* mode;
        std::string startCommand;
        std::string why;
    } cases[] = {
        {"exit0", "", "it ended with exit status 0"},
        {"exit3", "", "it ended with exit status 3"},
        {"", "/nonexistent/brrtmpsrv",
         "it could not be started: start \"/nonexistent/brrtmpsrv\": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Opening the file truncates it, so each case replaces the mode of the one before.
        std::ofstream(folder_ / "mode") << c.mode;
        MediaServer::Options options = options_;
        if (!c.startCommand.empty()) options.startCommand = c.startCommand;
        LogCapture log;
        MediaServer server(options);
        server.start();
        // More restarts may follow before stop() takes effect, so at least three lines are awaited
        // and only the first three compared.
        ASSERT_TRUE(
            log.waitFor([](const auto& entries) { return restartLines(entries).size() >= 3; }));
        server.stop();
        const auto lines = restartLines(log.entries());
        const std::string prefix =
            "media server stopped while the service is on (" + c.why + "); starting it again in ";
        // No server here lives long enough to count as steady, so the delay keeps doubling. Each
        // case builds a new MediaServer and so begins at 20ms again.
        EXPECT_EQ(lines[0], prefix + "20ms");
        EXPECT_EQ(lines[1], prefix + "40ms");
        EXPECT_EQ(lines[2], prefix + "80ms");
    }
}

}  // namespace
}  // namespace brevalt
