// The agent program's tray menu through the headless status item, driven
// from its control socket, and its report to a simulated web service over
// HTTPS. Runs in namespaces of its own (isolated_main.cpp), so killall finds
// only this test's media server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "common/test_support/line_exchange.h"
#include "common/test_support/web_service_sim.h"
#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAgentPort = 8080;

const char* const kLanguage = R"({
  "en": {"StartService": "Start", "StopService": "Stop", "About": "About", "Help": "Help",
         "Exit": "Exit"},
  "de": {"StartService": "Starten", "StopService": "Stoppen", "About": "Über",
         "Help": "Hilfe", "Exit": "Beenden"}
})";

// One command line to the status item's control socket; its answer line.
std::string trayCommand(const fs::path& socketPath, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "";
    }
    return exchangeLine(fd, line);
}

class TrayMenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("tray_menu_test");
        installBundle(BREVALT_BUNDLE_DIR, folder());
        writeFile(folder() / "language.json", kLanguage);
        writeFile(folder() / "local", "de");
        writeFile(folder() / "uid", "u1");

        // Stand-ins that record how they were run: the system's opener, the
        // about window, and a killall that takes its time before it acts.
        fs::create_directories(folder() / "bin");
        writeExecutable(folder() / "bin/xdg-open",
                        "#!/bin/sh\necho \"$@\" >> \"" + (folder() / "opened").string() + "\"\n");
        writeExecutable(folder() / "about",
                        "#!/bin/sh\necho about >> \"" + (folder() / "abouts").string() + "\"\n");
        writeExecutable(folder() / "bin/killall",
                        "#!/bin/sh\necho \"$@\" >> \"" + (folder() / "killalls").string() +
                            "\"\nsleep \"$(cat " + (folder() / "killall-delay").string() +
                            " 2>/dev/null || echo 0)\"\nexec /usr/bin/killall \"$@\"\n");
        sim_ = std::make_unique<WebServiceSim>((folder() / "sim").string());
        ASSERT_TRUE(sim_->ok());
    }

    void TearDown() override {
        agent_.reset();
        runShell("/usr/bin/killall -q -9 brrtmpsrv brtpservice 2>/dev/null");
        sim_.reset();
        resources_.reset();
    }

    static void writeExecutable(const fs::path& path, const std::string& text) {
        writeFile(path, text);
        fs::permissions(path, fs::perms::owner_all);
    }
    const fs::path& folder() const { return resources_->path(); }
    fs::path socket() const { return folder() / "tray.sock"; }
    std::string agentLog() const { return readFile(folder() / "agent.stderr"); }
    std::string menu() const { return trayCommand(socket(), "menu"); }
    std::string click(int item) const {
        return trayCommand(socket(), "click " + std::to_string(item));
    }
    bool mediaServerRunning() const {
        int status = -1;
        // An orphaned server becomes this namespace's first process's
        // zombie: only live ones count.
        runShell("ps -C brrtmpsrv -o stat= | grep -qv Z", &status);
        return status == 0;
    }
    // Clicks until `done` holds: a click that finds the menu loop not
    // waiting is dropped, as it should be, both while the loop is busy with
    // an earlier click and before it first waits (the menu shows before
    // its loop starts). A repeat is acted on only when `done` is not seen
    // within 500 ms of a click taken; the callers' exact checks would see it.
    bool clickUntil(int item, const std::function<bool()>& done) const {
        for (int i = 0; i < 20; ++i) {
            if (click(item) == "ok" && waitUntil(done, 500ms)) return true;
        }
        return false;
    }
    bool menuBecomes(const std::string& expected) const {
        return waitUntil([&] { return menu() == expected; }, 20s);
    }

    void startAgent() {
        const char* path = std::getenv("PATH");
        agent_ = startAgentProgram(
            folder(),
            {"DISPLAY=", "WAYLAND_DISPLAY=", "BREVALT_TRAY_BACKEND=headless",
             "BREVALT_TRAY_SOCKET=" + socket().string(),
             "PATH=" + (folder() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
             "BREVALT_WEB_SERVICE_URL=" + WebServiceSim::httpsBase(),
             "BREVALT_LOG_STORE_URL=" + WebServiceSim::httpsBase(),
             "BREVALT_CA_FILE=" + sim_->caFile(), "BREVALT_REPORT_PERIOD_MS=300",
             "BREVALT_REPORT_RETRY_MS=300", "BREVALT_REPORT_TIMEOUT_MS=1000"});
        httplib::Client client("127.0.0.1", kAgentPort);
        ASSERT_TRUE(waitUntil([&] {
            auto reply = client.Get("/agent");
            return reply && reply->status == 200;
        })) << agentLog();
        ASSERT_TRUE(menuBecomes(kRunning)) << menu() << "\n" << agentLog();
    }

    static constexpr const char* kRunning =
        "icon=#0daed4 title=\"\" items=1:\"Starten\":disabled,2:\"Stoppen\":enabled,3:-,"
        "4:\"Über\":enabled,5:\"Hilfe\":enabled,6:\"Beenden\":enabled";
    static constexpr const char* kStopped =
        "icon=#7e7e7e title=\"\" items=1:\"Starten\":enabled,2:\"Stoppen\":disabled,3:-,"
        "4:\"Über\":enabled,5:\"Hilfe\":enabled,6:\"Beenden\":enabled";

    std::unique_ptr<TempFolder> resources_;
    std::unique_ptr<WebServiceSim> sim_;
    std::unique_ptr<ChildProgram> agent_;
};

TEST_F(TrayMenuTest, StopEndsTheMediaServerAndTheServiceAndStartBringsThemBack) {
    startAgent();
    ASSERT_TRUE(waitUntil([&] { return mediaServerRunning(); }));
    httplib::Client client("127.0.0.1", kAgentPort);

    ASSERT_TRUE(clickUntil(2, [&] { return fs::exists(folder() / "killalls"); }));
    ASSERT_TRUE(menuBecomes(kStopped)) << menu();
    EXPECT_EQ(readFile(folder() / "killalls"), "brrtmpsrv\n");
    EXPECT_TRUE(waitUntil([&] { return !mediaServerRunning(); }));
    auto stopped = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 400);
    EXPECT_EQ(stopped->body, "service stop\n");
    EXPECT_FALSE(stopped->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(stopped->has_header("Access-Control-Allow-Private-Network"));

    // Reports go on and reach the service, and the image stays stopped.
    const int reports = std::stoi(sim_->command("count report"));
    ASSERT_TRUE(waitUntil([&] { return std::stoi(sim_->command("count report")) >= reports + 2; }));
    EXPECT_EQ(menu(), kStopped);

    EXPECT_EQ(click(1), "ok");
    ASSERT_TRUE(menuBecomes(kRunning)) << menu();
    EXPECT_TRUE(waitUntil([&] { return mediaServerRunning(); }));
    EXPECT_TRUE(waitUntil([&] {
        auto reply = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
        return reply && reply->status == 200;
    }));
}

TEST_F(TrayMenuTest, ClicksWhileAnEarlierOneRunsAreDropped) {
    writeFile(folder() / "killall-delay", "2");
    startAgent();
    ASSERT_TRUE(clickUntil(2, [&] { return readFile(folder() / "killalls") == "brrtmpsrv\n"; }));
    // The loop waits for killall now: these clicks find nobody waiting.
    EXPECT_EQ(click(5), "ok");
    EXPECT_EQ(click(4), "ok");
    ASSERT_TRUE(menuBecomes(kStopped)) << menu();
    EXPECT_FALSE(fs::exists(folder() / "opened"));
    EXPECT_FALSE(fs::exists(folder() / "abouts"));

    // Once the loop waits again, the next click goes through. Clicks kept
    // instead of dropped would have been acted on before it.
    EXPECT_TRUE(clickUntil(5, [&] { return fs::exists(folder() / "opened"); }));
    EXPECT_FALSE(fs::exists(folder() / "abouts"));
}

TEST_F(TrayMenuTest, HelpOpensTheSupportPageOfTheLocaleAndAboutStartsTheAboutWindow) {
    startAgent();
    ASSERT_TRUE(clickUntil(5, [&] { return fs::exists(folder() / "opened"); }));
    EXPECT_EQ(readFile(folder() / "opened"), WebServiceSim::httpsBase() + "/de/welcome/support\n");

    // Without ./local the page is the English one; labels stay as loaded.
    fs::remove(folder() / "local");
    EXPECT_TRUE(clickUntil(5, [&] {
        return readFile(folder() / "opened").find("/en/welcome/support\n") != std::string::npos;
    }));

    // Each About click starts one more about window.
    for (const char* expected : {"about\n", "about\nabout\n"}) {
        EXPECT_TRUE(clickUntil(4, [&] { return readFile(folder() / "abouts") == expected; }));
    }
}

TEST_F(TrayMenuTest, ExitEndsTheAgentWithKillallAndLeavesRelaysRunning) {
    startAgent();
    httplib::Client client("127.0.0.1", kAgentPort);
    auto started = client.Get("/agent?action=start&uid=u1&sn=SN1");
    ASSERT_TRUE(started && started->status == 200);
    ASSERT_TRUE(waitUntil([&] { return relayStarts(folder(), "SN1").size() == 1; }));
    const pid_t relay = relayStarts(folder(), "SN1").front().pid;

    EXPECT_EQ(click(6), "ok");
    const int status = agent_->wait(30s);
    EXPECT_EQ(status, 0) << agentLog();
    EXPECT_EQ(readFile(folder() / "killalls"), "brrtmpsrv\n");
    EXPECT_NE(agentLog().find("success! cmd:killall brrtmpsrv"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return !mediaServerRunning(); }));
    EXPECT_TRUE(processAlive(relay));
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(TrayMenuTest, TheFirstReportGoesAtOnceAndAnUploadRequestSendsTheLogs) {
    sim_->command("report ok uploadlog");
    startAgent();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder() / "sim/uploads/agent-logs-u1.tgz"); }))
        << agentLog();
    EXPECT_NE(sim_->command("last report").find("uid=u1&version=1.0.4-"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(folder() / "uploadlog"); }));
    sim_->command("report ok -");

    // A stalled service shows the stop image; later reports still go out.
    sim_->command("report stall");
    ASSERT_TRUE(menuBecomes(std::string(kRunning).replace(5, 7, "#7e7e7e"))) << menu();
    sim_->command("report ok -");
    ASSERT_TRUE(menuBecomes(kRunning)) << menu();

    // Leaving the login item alone is the unit tests' part; here it exists.
    EXPECT_TRUE(fs::exists(folder() / ".config/autostart/Brevalt.desktop"));
}

}  // namespace
}  // namespace brevalt::test
