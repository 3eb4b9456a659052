// The report and the log upload against sim/web_service.py over HTTPS with
// the simulator's test CA.
#include "agent/agent_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/service_state.h"
#include "agent/test_support/tar_entries.h"
#include "common/test_support/log_capture.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/web_service_sim.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kNormal = 3600s;
constexpr auto kRetry = 60s;

// Runs each test in a fresh working folder against one simulator shared by the suite. The code
// under test uses relative paths such as ./uid, so the current folder decides which files it sees.
class AgentReportTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The simulator is given this folder's path, so the folder is made first and deleted last.
        simFolder_ = new TempFolder;
        sim_ = new WebServiceSim(simFolder_->path());
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete simFolder_;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->ok());
        // The simulator outlives each test, so its replies and uploads are reset here; otherwise a
        // stall or a 403 set by one test would reach the next.
        ASSERT_EQ(sim_->command("report ok -"), "ok");
        ASSERT_EQ(sim_->command("store 200"), "ok");
        fs::remove_all(sim_->uploadsFolder());
        previous_ = fs::current_path();
        fs::current_path(folder_.path());
        // This flag is global and the image follows it, so it is set before each test and restored
        // after it.
        serviceStart = true;
        config_.webService = WebServiceSim::httpsBase();
        config_.logStore = WebServiceSim::httpsBase();
        // Short time-outs let the stalled service fail within seconds instead of the default half
        // minute.
        config_.reportOptions.connectTimeout = 2s;
        config_.reportOptions.totalTimeout = 2s;
        config_.uploadOptions.totalTimeout = 10s;
        config_.normalPeriod = kNormal;
        config_.retryPeriod = kRetry;
    }
    void TearDown() override {
        // Leaves the temporary folder before the folder_ member is destroyed.
        fs::current_path(previous_);
        serviceStart = true;
    }

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // The message must match in full; a longer entry that only contains the text does not count.
    bool logged(LogLevel level, const std::string& message) const {
        for (const LogEntry& entry : log_.entries()) {
            if (entry.level == level && entry.message == message) return true;
        }
        return false;
    }
    std::vector<StatusImage::Icon> shown() {
        std::lock_guard<std::mutex> lock(shownMutex_);
        return shown_;
    }
    // A running total over the whole suite, so tests compare it with a value taken beforehand.
    int reports() { return std::stoi(sim_->command("count report")); }

    static TempFolder* simFolder_;
    static WebServiceSim* sim_;
    // Reads sim_ while the fixture is being constructed, which works because SetUpTestSuite runs
    // before the first fixture exists.
    ScopedEnv ca_{"BREVALT_CA_FILE", sim_->caFile().c_str()};
    TempFolder folder_;
    fs::path previous_;
    LogCapture log_;
    std::mutex shownMutex_;
    std::vector<StatusImage::Icon> shown_;
    // The callback uses shownMutex_ and shown_, so both must stay declared before image_: members
    // are built in this order and destroyed in reverse.
    StatusImage image_{[this](StatusImage::Icon icon) {
        std::lock_guard<std::mutex> lock(shownMutex_);
        shown_.push_back(icon);
    }};
    ReportConfig config_;
};

TempFolder* AgentReportTest::simFolder_ = nullptr;
WebServiceSim* AgentReportTest::sim_ = nullptr;

using Icon = StatusImage::Icon;

TEST_F(AgentReportTest, WithoutUidNothingIsSent) {
    AgentReport report(config_, image_);
    const int before = reports();
    EXPECT_EQ(report.reportAgent("1.0.4-x"), kNormal);
    // An empty uid file must act like a missing one; the first report above had no file at all.
    write("uid", "");
    EXPECT_EQ(report.reportAgent("1.0.4-x"), kNormal);
    EXPECT_EQ(reports(), before);
    EXPECT_TRUE(logged(LogLevel::Error, "no uid"));
    EXPECT_TRUE(shown().empty());
}

TEST_F(AgentReportTest, AReportCarriesUidVersionAndOsAndShowsTheActiveImage) {
    write("uid", "user 1&2");
    AgentReport report(config_, image_);
    const std::string version = reportVersionText("1.0.4", "abc=2026-12-26 19:00:00 +0100");
    // The hyphen after the version and those in the date stay, a blank becomes "+", and "=", ":"
    // and the "+" of the time zone are percent-escaped.
    EXPECT_EQ(version, "1.0.4-abc%3D2026-12-26+19%3A00%3A00+%2B0100");
    EXPECT_EQ(report.reportAgent(version), kNormal);
    EXPECT_EQ(report.uid(), "user 1&2");
    // The version appears exactly as passed in, which shows that it is not escaped a second time,
    // while the uid "user 1&2" becomes user+1%262.
    EXPECT_EQ(sim_->command("last report"),
              "/agent_version/agent_info_exchange?uid=user+1%262&version=" + version + "&os=macos");
    EXPECT_TRUE(logged(LogLevel::Info, "no action"));
    EXPECT_EQ(shown(), std::vector<Icon>{Icon::Active});
}

TEST_F(AgentReportTest, RepliesThatAreNotUnderstoodChangeNothing) {
    write("uid", "u1");
    AgentReport report(config_, image_);
    sim_->command("report body <html>error page</html>");
    EXPECT_EQ(report.reportAgent("v"), kNormal);
    // An array is valid JSON but not an object, so it takes a different error path from the HTML
    // page above.
    sim_->command("report body [1,2]");
    EXPECT_EQ(report.reportAgent("v"), kNormal);
    EXPECT_TRUE(shown().empty());

    // An unknown action is still an understood reply, so the check for an empty image list has to
    // come before it.
    sim_->command("report ok reboot");
    EXPECT_EQ(report.reportAgent("v"), kNormal);
    EXPECT_TRUE(logged(LogLevel::Error, "unknow action:reboot"));
    EXPECT_FALSE(fs::exists("uploadlog"));
    EXPECT_FALSE(fs::exists("agent-log.tgz"));
}

// The service was reached: a reply that cannot be read waits the hour and
// leaves the image alone, and an accepted upload ends the request whatever
// its reply's body.
TEST_F(AgentReportTest, RepliesThatCannotBeReadStillCountAsReached) {
    write("uid", "u4");
    const struct {
        const char* report;
        const char* store;
    } cases[] = {
        {"report long 70000", "store 200 70000"},
        {"report cut", "store 201 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        AgentReport report(config_, image_);
        ASSERT_EQ(sim_->command(c.report), "ok");
        const std::size_t before = shown().size();
        EXPECT_EQ(report.reportAgent("v"), kNormal);
        EXPECT_EQ(shown().size(), before);

        write("uploadlog", "uploadlog");
        ASSERT_EQ(sim_->command(c.store), "ok");
        ASSERT_EQ(sim_->command("report ok uploadlog"), "ok");
        EXPECT_EQ(report.reportAgent("v"), kNormal);
        EXPECT_FALSE(fs::exists("uploadlog"));
    }
    EXPECT_EQ(shown(), (std::vector<Icon>{Icon::Active, Icon::Active}));
}

TEST_F(AgentReportTest, UploadlogPutsTheArchiveAndRemovesTheMarkerOnSuccess) {
    write("uid", "u/1");
    fs::create_directories("logs");
    write("logs/agent.log.202612261900", "line\n");
    write("logs/SN1-2026-12-26.log", "relay\n");
    // A symbolic link in logs must not become an entry of the archive; the expected names below
    // leave it out.
    fs::create_symlink("agent.log.202612261900", "logs/agent.log");
    sim_->command("report ok uploadlog");
    AgentReport report(config_, image_);
    EXPECT_EQ(report.reportAgent("v"), kNormal);

    // The slash of the uid "u/1" stays escaped, so it adds no folder to the stored path.
    EXPECT_EQ(sim_->command("last store"), "/brevalt-log/agent-logs-u%2F1.tgz");
    EXPECT_FALSE(fs::exists("uploadlog"));
    const std::string archive = readFile("agent-log.tgz");
    // Comparing the stored bytes with the local file shows that the upload changed nothing.
    EXPECT_EQ(readFile(sim_->uploadsFolder() + "/agent-logs-u%2F1.tgz"), archive);
    struct stat info;
    ASSERT_EQ(::stat("agent-log.tgz", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    const auto entries = test::tarEntries(archive);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    // The order is part of the check: the folder entry first, then the files by name, with "S"
    // before "a".
    EXPECT_EQ(names, (std::vector<std::string>{"./logs", "logs/SN1-2026-12-26.log",
                                               "logs/agent.log.202612261900"}));
    EXPECT_TRUE(logged(LogLevel::Info, "uploadlog ok!"));
}

TEST_F(AgentReportTest, ARefusedOrUnreachableUploadKeepsTheMarker) {
    write("uid", "u2");
    sim_->command("report ok uploadlog");
    for (int status : {403, 500}) {
        sim_->command("store " + std::to_string(status));
        // A new report object per status, although the marker of the first round still lies in the
        // folder when the second starts.
        AgentReport report(config_, image_);
        EXPECT_EQ(report.reportAgent("v"), kNormal);
        EXPECT_EQ(readFile("uploadlog"), "uploadlog") << status;
    }
    // The store unreachable.
    config_.logStore = "https://127.0.0.1:1";
    // The constructor takes the configuration by value, so a changed logStore needs a new report
    // object.
    AgentReport report(config_, image_);
    report.reportAgent("v");
    EXPECT_EQ(readFile("uploadlog"), "uploadlog");
    EXPECT_TRUE(logged(LogLevel::Info, "uploadlog ok!"));

    // Without a logs folder the archive is empty and goes all the same.
    sim_->command("store 200");
    config_.logStore = WebServiceSim::httpsBase();
    AgentReport again(config_, image_);
    // The marker left by the failures above does not hinder this upload, and its success removes
    // it.
    again.reportAgent("v");
    EXPECT_FALSE(fs::exists("uploadlog"));
    const auto entries = test::tarEntries(readFile("agent-log.tgz"));
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->empty());
}

TEST_F(AgentReportTest, AServiceThatStallsOrRefusesShowsTheStopImageAndIsRetried) {
    write("uid", "u3");
    AgentReport report(config_, image_);
    const auto before = std::chrono::steady_clock::now();
    sim_->command("report stall");
    EXPECT_EQ(report.reportAgent("v"), kRetry);
    // Well above the two-second time-out, to allow for a slow machine, yet it fails if the request
    // waits without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    sim_->command("report close");
    EXPECT_EQ(report.reportAgent("v"), kRetry);
    // Plain http requests are counted apart, so a followed redirect would show up here even if the
    // report failed afterwards.
    const int httpBefore = std::stoi(sim_->command("count http"));
    sim_->command("report redirect " + WebServiceSim::httpBase() + "/agent_version");
    EXPECT_EQ(report.reportAgent("v"), kRetry);
    EXPECT_EQ(std::stoi(sim_->command("count http")), httpBefore) << "followed a redirect to http";
    config_.webService = "https://127.0.0.1:1";
    AgentReport refused(config_, image_);
    EXPECT_EQ(refused.reportAgent("v"), kRetry);

    sim_->command("report ok -");
    EXPECT_EQ(report.reportAgent("v"), kNormal);
    // Four failures, namely the stall, the close, the redirect and the refused connection, give
    // four stop images, and the last report gives the active one.
    EXPECT_EQ(shown(),
              (std::vector<Icon>{Icon::Stop, Icon::Stop, Icon::Stop, Icon::Stop, Icon::Active}));
}

TEST_F(AgentReportTest, WhileTheServiceIsStoppedASuccessfulReportKeepsTheStopImage) {
    write("uid", "u4");
    AgentReport report(config_, image_);
    image_.serviceChanged(false);
    EXPECT_EQ(report.reportAgent("v"), kNormal);
    image_.serviceChanged(true);
    // The first stop comes from the service change, the second from the successful report while
    // the flag is false, and the active image from the change back.
    EXPECT_EQ(shown(), (std::vector<Icon>{Icon::Stop, Icon::Stop, Icon::Active}));
}

TEST_F(AgentReportTest, TheLoopReportsAtOnceThenAfterEachWait) {
    write("uid", "u5");
    AgentReport report(config_, image_);
    std::vector<std::chrono::milliseconds> waits;
    const int before = reports();
    report.run("v", [&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        // At the first wait exactly one report has been counted, at the second two, so each report
        // precedes its wait.
        EXPECT_EQ(reports(), before + static_cast<int>(waits.size()));
        // The stall set during the second wait makes the third and fourth reports fail, which
        // turns the last two waits into retries.
        if (waits.size() == 2) sim_->command("report stall");
        return waits.size() < 4;
    });
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{kNormal, kNormal, kRetry, kRetry}));
}

}  // namespace
}  // namespace brevalt
