// The updater and the about window for real: the programs with their
// WebKitGTK windows on an Xvfb display, against the simulated web service
// over HTTPS with its test CA. The simulated pages press their own button
// when the test says "press", as a user would; the page reports what its
// promise gave back to the simulator. A screenshot of each window is saved
// in the build tree (screenshots/).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/cli_command.h"
#include "common/test_support/child_program.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"
#include "common/test_support/web_service_sim.h"
#include "tools/ota/test_support/test_archive.h"

extern char** environ;

namespace brevalt {
namespace {

namespace fs = std::filesystem;

// An Xvfb server on a display number it picks itself.
class Display {
  public:
    Display() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        const char* argv[] = {"Xvfb",       "-displayfd", "3",   "-screen", "0",
                              "640x400x24", "-nolisten",  "tcp", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        char number[16] = {0};
        const ssize_t n = ::read(ends[0], number, sizeof number - 1);
        ::close(ends[0]);
        if (n > 0) name_ = ":" + std::to_string(std::atoi(number));
    }
    ~Display() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

class WindowsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(display_.name().empty());
        ASSERT_TRUE(sim_.ok());
        fs::create_directories(res());
        fs::create_directories(folder_ / "bin");
        fs::create_directories(folder_ / "sim/archives");
        fs::create_directories(BREVALT_SCREENSHOT_DIR);
        write(res() + "/BrevaltAgent", "old agent gitver:\"1.0.4\" with a long tail");
        write(res() + "/local", "de");
        const std::string opener = folder_ / "bin/xdg-open";
        write(opener, "#!/bin/sh\necho \"$# $1\" >> " + (folder_ / "opened") + "\n");
        ::chmod(opener.c_str(), 0755);
    }

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    std::string res() const { return folder_ / "res"; }

    // Waits until the simulator served `pagePrefix` and the page polls for
    // presses.
    void waitForPage(const std::string& pagePrefix) {
        ASSERT_TRUE(waitUntil([&] { return sim_.command("last page").rfind(pagePrefix, 0) == 0; },
                              std::chrono::seconds(30)))
            << sim_.command("last page");
        const int polls = std::stoi(sim_.command("count presses"));
        ASSERT_TRUE(
            waitUntil([&] { return std::stoi(sim_.command("count presses")) > polls + 1; }));
    }

    // Sends the shown page to `address` and waits until it polls there.
    void goTo(const std::string& address, const std::string& path) {
        ASSERT_EQ(sim_.command("goto " + address), "ok");
        waitForPage(path);
    }

    std::string pressAndWaitResult(const std::string& resultPrefix) {
        const std::string before = sim_.command("last result");
        EXPECT_EQ(sim_.command("press"), "ok");
        waitUntil([&] {
            const std::string result = sim_.command("last result");
            return result != before && result.rfind(resultPrefix, 0) == 0;
        });
        return sim_.command("last result");
    }

    void screenshot(const std::string& name) {
        // The page has drawn what it was given by now; let it paint (the
        // display says nothing when it has).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string path = std::string(BREVALT_SCREENSHOT_DIR) + "/" + name;
        int status = -1;
        runCommand({BREVALT_SCREENSHOT, path}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_GT(fs::file_size(path), 1000u);
    }

    // "WxH title" of each window the display shows.
    static std::string windows() { return runCommand({BREVALT_X_WINDOWS, "list"}); }

    TempFolder folder_;
    Display display_;
    WebServiceSim sim_{folder_ / "sim"};
    const std::string path_ = folder_ / "bin:" + std::string(std::getenv("PATH"));
    ScopedEnv pathEnv_{"PATH", path_.c_str()};
    ScopedEnv displayEnv_{"DISPLAY", display_.name().c_str()};
    ScopedEnv resources_{"BREVALT_RESOURCES", res().c_str()};
    ScopedEnv ca_{"BREVALT_CA_FILE", (folder_ / "sim/ca.pem").c_str()};
    ScopedEnv service_{"BREVALT_WEB_SERVICE_URL", "https://127.0.0.1:44301"};
    ScopedEnv host_{"BREVALT_ARCHIVE_HOST", "127.0.0.1:44301"};
};

TEST_F(WindowsTest, OtaShowsTheUpdatePageAndItsButtonRunsTheUpdate) {
    const std::string archive =
        makeTarGz({fileEntry("BrevaltAgent", "new gitver:\"1.0.5\"", 0755)});
    const std::string name = md5Hex(archive) + "-1.0.5.tgz";
    const std::string url = WebServiceSim::httpsBase() + "/archive/" + name;
    const CliResult ota = CliCommand(std::string(BREVALT_OTA) + " 1.0.5 " + url, true);
    ASSERT_TRUE(ota.child);
    waitForPage("/de/agent_version/upgrade/1.0.4/1.0.5/?t=");
    EXPECT_EQ(windows(), "400x220 BrevaltAgentUpdater\n");
    screenshot("ota.png");

    // The archive is not there yet: the promise resolves with the row of
    // the failed download and the window stays.
    EXPECT_EQ(pressAndWaitResult("resolved: {"),
              "resolved: {\"errnum\":1,\"errmsg\":\"download failed\",\"detail\":\"bad status: "
              "404 Not Found\"}");
    screenshot("ota-failed.png");
    EXPECT_FALSE(ota.child->exited());

    // A page of another origin (the same server under the name localhost)
    // gets its calls refused; the update does not run.
    const std::string upgrade = "/de/agent_version/upgrade/1.0.4/1.0.5/";
    goTo("https://localhost:44301" + upgrade + "?t=1", upgrade + "?t=1");
    const std::string archives = sim_.command("count archive");
    EXPECT_EQ(pressAndWaitResult("rejected"), "rejected: refused");
    screenshot("ota-refused.png");
    EXPECT_EQ(sim_.command("count archive"), archives);

    goTo(WebServiceSim::httpsBase() + upgrade + "?t=2", upgrade + "?t=2");
    write(folder_ / "sim/archives/" + name, archive);

    // The local endpoint runs the same update and leaves the window open.
    EXPECT_EQ(runCommand({"curl", "-s", "-X", "POST", "-H", "Origin: https://127.0.0.1:44301",
                          "-w", " %{http_code}", "http://127.0.0.1:5429/update"}),
              "{\"errnum\":0,\"errmsg\":\"update ok!\",\"detail\":\"\"}\n 200\n");
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new gitver:\"1.0.5\"");
    EXPECT_TRUE(fs::exists(res() + "/ota.tgz"));
    EXPECT_EQ(windows(), "400x220 BrevaltAgentUpdater\n");
    write(res() + "/BrevaltAgent", "old agent gitver:\"1.0.4\" with a long tail");
    EXPECT_EQ(sim_.command("press"), "ok");
    ASSERT_TRUE(waitUntil([&] { return ota.child->exited(); }));
    EXPECT_TRUE(WIFEXITED(ota.child->waitStatus()) && WEXITSTATUS(ota.child->waitStatus()) == 0);
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new gitver:\"1.0.5\"");
    EXPECT_FALSE(fs::exists(res() + "/ota.tgz"));
}

TEST_F(WindowsTest, AboutShowsItsPageAndTermsGoesToTheOpener) {
    const CliResult about = CliCommand(BREVALT_ABOUT, true);
    ASSERT_TRUE(about.child);
    waitForPage("/de/welcome/agent/about/1.0.4?t=");
    EXPECT_EQ(windows(), "450x270 About Brevalt\n");
    screenshot("about.png");

    EXPECT_EQ(pressAndWaitResult("resolved"), "resolved: ");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder_ / "opened"); }));
    EXPECT_EQ(readFile(folder_ / "opened"), "1 https://127.0.0.1:44301/de/welcome/terms\n");
    screenshot("about-terms.png");

    // The close button ends the program normally.
    EXPECT_FALSE(about.child->exited());
    EXPECT_EQ(runCommand({BREVALT_X_WINDOWS, "close", "About Brevalt"}), "");
    ASSERT_TRUE(waitUntil([&] { return about.child->exited(); }));
    EXPECT_TRUE(WIFEXITED(about.child->waitStatus()) &&
                WEXITSTATUS(about.child->waitStatus()) == 0);
    EXPECT_EQ(windows(), "");
}

}  // namespace
}  // namespace brevalt
