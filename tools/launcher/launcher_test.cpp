// The launcher end to end: the real program against the simulated web
// service over HTTPS, with recording stand-ins for ota, the agent and
// killall that write what they were given to one calls file.
#include "tools/launcher/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/cli_command.h"
#include "common/edition.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/web_service_sim.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;

// Host and port match BREVALT_ARCHIVE_HOST below, so the address passes the check and a refused
// case fails for its own reason.
const char* const kArchive =
    "https://127.0.0.1:44301/archive/0123456789abcdef0123456789abcdef-1.0.5.tgz";

class LauncherTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok());
        fs::create_directories(folder_ / "res");
        fs::create_directories(folder_ / "bin");
        // Both take their time, as the real ones may: what runs after them
        // must wait for their end.
        script(folder_ / "bin/killall",
               "echo \"killall $*\" >> \"$CALLS\"; sleep 0.3; echo \"killall done\" >> \"$CALLS\"");
        script(folder_ / "res/ota",
               "echo \"ota $#\" >> \"$CALLS\"; for a in \"$@\"; do echo \"arg $a\" >> \"$CALLS\"; "
               "done; sleep 0.3; echo \"ota done\" >> \"$CALLS\"");
        script(agentFile(), "# gitver:\"1.0.4\"\necho \"agent $#\" >> \"$CALLS\"");
        std::ofstream(folder_ / "res/local") << "de";
    }

    // The edition's agent program: "./TameroAgent" in the second edition.
    std::string agentFile() const {
        return (fs::path(folder_ / "res") / edition().agentFile).lexically_normal().string();
    }

    static void script(const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    // Runs the launcher to its end; returns the lines of the calls file.
    std::vector<std::string> launch() {
        fs::remove(folder_ / "calls");
        const CliResult run = CliCommand(BREVALT_LAUNCHER, /*background=*/false);
        // WIFEXITED is asked first, since WEXITSTATUS has a meaning only for a normal exit.
        EXPECT_TRUE(run.child && WIFEXITED(run.child->waitStatus()) &&
                    WEXITSTATUS(run.child->waitStatus()) == 0);
        std::vector<std::string> lines;
        std::istringstream in(readFile(folder_ / "calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The values go into the JSON text unescaped, so they must hold no quote or backslash.
    void answerVersion(const std::string& version, const std::string& url) {
        ASSERT_EQ(sim_.command("version body {\"version\":\"" + version +
                               "\",\"os\":\"macos\",\"url\":\"" + url + "\"}"),
                  "ok");
    }

    TempFolder folder_;
    WebServiceSim sim_{folder_ / "sim"};
    const std::string path_ = folder_ / "bin:" + std::string(std::getenv("PATH"));
    ScopedEnv pathEnv_{"PATH", path_.c_str()};
    ScopedEnv calls_{"CALLS", (folder_ / "calls").c_str()};
    ScopedEnv resources_{"BREVALT_RESOURCES", (folder_ / "res").c_str()};
    ScopedEnv ca_{"BREVALT_CA_FILE", (folder_ / "sim/ca.pem").c_str()};
    ScopedEnv service_{"BREVALT_WEB_SERVICE_URL", "https://127.0.0.1:44301"};
    ScopedEnv site_{"BREVALT_LOCALE_SITE_URL", "https://127.0.0.1:44301"};
    ScopedEnv host_{"BREVALT_ARCHIVE_HOST", "127.0.0.1:44301"};
    ScopedEnv timeout_{"BREVALT_LAUNCHER_TIMEOUT_MS", "1000"};
};

// What a run without an update leaves: no ota line, and the agent started without arguments.
const std::vector<std::string> kNoUpdate = {"killall brrtmpsrv", "killall done", "agent 0"};

TEST_F(LauncherTest, TheSameVersionStartsTheAgentAfterKillallEnded) {
    answerVersion("1.0.4", kArchive);
    EXPECT_EQ(launch(), kNoUpdate);
    // The query went out once; without this, an unsent query would pass as "no update" too.
    EXPECT_EQ(sim_.command("count version"), "1");
}

// Newer, older (a release taken back) or just another name: any version
// other than the installed one is installed.
TEST_F(LauncherTest, AnyOtherVersionRunsOtaWithTwoArgumentsAndWaitsForIt) {
    for (const char* version : {"1.0.5", "1.0.3", "1.0.4-fix"}) {
        answerVersion(version, kArchive);
        EXPECT_EQ(launch(),
                  (std::vector<std::string>{"killall brrtmpsrv", "killall done", "ota 2",
                                            std::string("arg ") + version,
                                            std::string("arg ") + kArchive, "ota done", "agent 0"}))
            << version;
    }
}

TEST_F(LauncherTest, OnlyACheckedVersionAndArchiveAddressReachOta) {
    struct Case {
        const char* name;
        std::string version;
        std::string url;
    };
    const Case cases[] = {
        {"empty version", "", kArchive},
        {"blank in the version", "1.0.5 --help", kArchive},
        {"control character", "1.0.5\\u001b", kArchive},
        {"too long", std::string(33, '1'), kArchive},
        {"blank in the address", "1.0.5", std::string(kArchive) + " /etc/passwd"},
        {"another host", "1.0.5", "https://evil.example/0123-1.0.5.tgz"},
        {"plain http", "1.0.5", "http://127.0.0.1:44301/archive/0123-1.0.5.tgz"},
    };
    for (const Case& c : cases) {
        answerVersion(c.version, c.url);
        EXPECT_EQ(launch(), kNoUpdate) << c.name;
    }
    for (const char* body : {"not json", "[1]", "{\"version\":5}"}) {
        ASSERT_EQ(sim_.command(std::string("version body ") + body), "ok");
        EXPECT_EQ(launch(), kNoUpdate) << body;
    }
}

TEST_F(LauncherTest, AStalledServiceStillStartsTheAgent) {
    ASSERT_EQ(sim_.command("version stall"), "ok");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launch(), kNoUpdate);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(LauncherTest, AnUnreadableInstalledVersionTakesTheUpdate) {
    script(agentFile(), "echo \"agent $#\" >> \"$CALLS\"");
    answerVersion("1.0.5", kArchive);
    const std::vector<std::string> calls = launch();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2], "ota 2");
}

TEST_F(LauncherTest, TheLocaleComesFromTheProbesRedirectOnce) {
    struct Case {
        const char* location;
        const char* stored;  // null: no file
    };
    // The refused codes fail by length: "" has 0 characters, "french" 6, "d%0a" 4 and
    // "..%2F..%2Fx" 11, where 2 or 5 are needed. The escapes are not decoded before the check.
    const Case cases[] = {
        {"https://127.0.0.1:44301/fr/welcome/terms", "fr"},
        {"https://127.0.0.1:44301/es-eu/welcome/terms", "es-eu"},
        {"https://127.0.0.1:44301/pt-BR/welcome/terms", "pt-BR"},
        {"https://127.0.0.1:44301/", nullptr},
        {"https://127.0.0.1:44301/french/welcome/terms", nullptr},
        {"https://127.0.0.1:44301/..%2F..%2Fx/welcome/terms", nullptr},
        {"https://127.0.0.1:44301/d%0a/welcome/terms", nullptr},
        {"-", nullptr},
    };
    answerVersion("1.0.4", kArchive);
    // The simulator's count runs on over all the rows, so the expected number does too.
    int probes = 0;
    for (const Case& c : cases) {
        // Removed for each row, since a code stored by the row before would suppress the probe.
        fs::remove(folder_ / "res/local");
        ASSERT_EQ(sim_.command(std::string("probe ") + c.location), "ok");
        EXPECT_EQ(launch(), kNoUpdate) << c.location;
        EXPECT_EQ(sim_.command("count probe"), std::to_string(++probes)) << c.location;
        if (c.stored) {
            EXPECT_EQ(readFile(folder_ / "res/local"), c.stored) << c.location;
        } else {
            EXPECT_FALSE(fs::exists(folder_ / "res/local")) << c.location;
        }
    }
    // With "local" there, whatever it holds, no probe is sent.
    std::ofstream(folder_ / "res/local") << "whatever";
    launch();
    // Unchanged by the last launch: the file's presence decides, not its content.
    EXPECT_EQ(sim_.command("count probe"), std::to_string(probes));
}

}  // namespace
}  // namespace brevalt
