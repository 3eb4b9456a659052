/*
 * Drives the logger through its public functions and checks what arrives at standard error, in the
 * dated files and at hooks. There is one logger per process, so the LogTest fixture calls initLog
 * before each test to point it at a fresh folder and at a clock the test can set. Tests that
 * abort, or that need a process without an open log file, run their statement in a child process
 * and pass it the folder through an environment variable. StalledStandardError swaps standard
 * error for a pipe, to show what logging does once it is full.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_support/log_capture.h"
#include "common/test_support/stderr_capture.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The test runs in the zone CET-1CEST (set by its CMake registration).
// 2026-12-21 23:40:05 local time.
const system_clock::time_point kEvening = system_clock::from_time_t(1797892805);

// Parsing throws on a line that is not whole JSON, so a torn or mixed line fails the test by
// itself.
std::vector<nlohmann::ordered_json> jsonLines(const std::string& file) {
    std::vector<nlohmann::ordered_json> lines;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::ordered_json::parse(line));
    return lines;
}

std::string here(int line) {
    return "log_test.cpp:" + std::to_string(line);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Replaces the file output left by the test before. The clock reads now_ for each entry,
        // so setNow takes effect with the next one.
        initLog(folder_ / "logs/agent.log",
                [this] { return system_clock::time_point(system_clock::duration(now_.load())); });
    }
    // Kept as a tick count in an atomic, since logging threads read it through the clock, which
    // turns it back into a time.
    void setNow(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
    // One file per local day: 20261221 gives agent.log.202612210000.
    std::string datedFile(const char* day = "20261221") const {
        return folder_ / (std::string("logs/agent.log.") + day + "0000");
    }

    TempFolder folder_;
    std::atomic<system_clock::rep> now_{kEvening.time_since_epoch().count()};
};

TEST_F(LogTest, EntriesGoToTheFileAsJsonAndToStandardErrorAsText) {
    StderrCapture stderrCapture;
    // The Info call must stay on the very next line, as the expected caller is computed from here.
    const int line = __LINE__ + 1;
    // Only the two numbers get a blank put between them; the one before 1 belongs to the string.
    Info("a<b>&c ", 1, 2);
    const std::string text = stderrCapture.text();

    const std::string raw = readFile(datedFile());
    EXPECT_EQ(raw, "{\"caller\":\"" + here(line) +
                       "\",\"level\":\"info\",\"msg\":\"a\\u003cb\\u003e\\u0026c 1 2\","
                       "\"time\":\"2026-12-21T23:40:05+01:00\"}\n");
    EXPECT_EQ(text, "time=\"2026-12-21T23:40:05+01:00\" level=info msg=\"a<b>&c 1 2\" caller=\"" +
                        here(line) + "\"\n");
    EXPECT_EQ(fs::read_symlink(folder_ / "logs/agent.log"), "agent.log.202612210000");
}

TEST_F(LogTest, EachLevelFunctionBuildsItsMessage) {
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    // The seven calls must stay on consecutive lines, because entry i is expected to come from
    // line first + i.
    const int first = __LINE__ + 1;
    Info("n=", 1, 2, "!");
    Infof("uid:%s,sn:%s", std::string("u"), "s");
    Error("open failed: ", denied);
    Errorln("a", 1, "b");
    Errorf("exit with %s", "exit status 3");
    Error(nil);
    Error(std::error_code{});

    // No waiting is needed: each call returns after the file hook has run.
    const auto lines = jsonLines(datedFile());
    ASSERT_EQ(lines.size(), 7u);
    const std::pair<const char*, const char*> expected[] = {
        {"info", "n=1 2!"},
        {"info", "uid:u,sn:s"},
        {"error", "open failed: Permission denied"},
        {"error", "a 1 b"},
        {"error", "exit with exit status 3"},
        {"error", "<nil>"},
        {"error", "<nil>"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["level"], expected[i].first);
        EXPECT_EQ(lines[i]["msg"], expected[i].second);
        EXPECT_EQ(lines[i]["caller"], here(first + static_cast<int>(i)));
        EXPECT_EQ(lines[i]["time"], "2026-12-21T23:40:05+01:00");
    }
}

TEST_F(LogTest, EntriesOnEitherSideOfMidnightGoToTwoFiles) {
    // This is 1194 seconds after kEvening. The second instant is 23:00:01 UTC, still the 21st
    // there, so the test also shows that the local date picks the file.
    setNow(system_clock::from_time_t(1797893999));  // 23:59:59 local
    Info("before");
    setNow(system_clock::from_time_t(1797894001));  // 00:00:01 local
    Info("after");
    const auto before = jsonLines(datedFile("20261221"));
    const auto after = jsonLines(datedFile("20261222"));
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(before[0]["msg"], "before");
    EXPECT_EQ(before[0]["time"], "2026-12-21T23:59:59+01:00");
    EXPECT_EQ(after[0]["msg"], "after");
    EXPECT_EQ(after[0]["time"], "2026-12-22T00:00:01+01:00");
    EXPECT_EQ(fs::read_symlink(folder_ / "logs/agent.log"), "agent.log.202612220000");
}

TEST_F(LogTest, ConcurrentEntriesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                Infof("thread %d entry %d %s", t, i, std::string(500, 'x'));
        });
    }
    for (auto& thread : threads) thread.join();
    // A piece of one entry inside another would break the parsing, and a lost entry the count of 8
    // times 100.
    const auto lines = jsonLines(datedFile());
    EXPECT_EQ(lines.size(), 800u);
}

TEST_F(LogTest, HooksSeeTheirLevelsOnly) {
    LogCapture capture;
    std::vector<std::string> errors;
    const int id = addLogHook(
        {LogLevel::Error}, [&errors](const LogEntry& entry) { errors.push_back(entry.message); });
    Info("not for the error hook");
    Error("for both");
    // The hook holds a reference to errors, so it must be gone before that vector is.
    removeLogHook(id);
    Error("after removal");
    EXPECT_EQ(errors, (std::vector<std::string>{"for both"}));
    // The capture sees all three entries, the error hook just the one error logged before its
    // removal.
    EXPECT_EQ(capture.entries().size(), 3u);
}

// Death tests run their statement in a fresh process that runs the test from
// the start again; this gives that process the folder of the one that waits.
std::string sharedFolder(const TempFolder& own) {
    // Unset in the waiting process and set in the fresh one, which inherits the environment. Each
    // test unsets it afterwards, or the next would take the old folder for an inherited one.
    const char* inherited = std::getenv("BREVALT_LOG_TEST_FOLDER");
    if (inherited != nullptr) {
        ::rmdir(own.path().c_str());  // unused here, and exit skips its clean-up
        return inherited;
    }
    ::setenv("BREVALT_LOG_TEST_FOLDER", own.path().c_str(), 1);
    return own.path();
}

// The file hook is registered for info and error only, so the panic line goes to standard error
// and the process aborts after it.
TEST(LogDeathTest, PanicAbortsAndNeverReachesTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder own;
    const std::string folder = sharedFolder(own);
    const std::string file = folder + "/logs/agent.log.202612210000";
    EXPECT_DEATH(
        {
            initLog(folder + "/logs/agent.log", [] { return kEvening; });
            Info("before the panic");
            Panic("usage:", "ota", "version", "url");
        },
        "level=panic msg=\"usage: ota version url\" caller=\"log_test.cpp:[0-9]+\"");
    ::unsetenv("BREVALT_LOG_TEST_FOLDER");
    const std::string content = readFile(file);
    // Shows that the file was open and written, without which the missing usage line would prove
    // nothing.
    EXPECT_NE(content.find("before the panic"), std::string::npos);
    EXPECT_EQ(content.find("usage"), std::string::npos);
}

// Uses no fixture, since SetUp would call initLog before the first entry.
TEST(LogBeforeInitTest, EntriesBeforeInitLogReachStandardErrorOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder own;
    const std::string folder = sharedFolder(own);
    const std::string link = folder + "/logs/agent.log";
    // A fresh process: nothing has opened a log file in it yet.
    EXPECT_EXIT(
        {
            Info("version 1.0.4");
            initLog(link, [] { return kEvening; });
            Info("after init");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "msg=\"version 1.0.4\"(.|\n)*msg=\"after init\"");
    ::unsetenv("BREVALT_LOG_TEST_FOLDER");
    // initLog does not replay what was logged before it.
    const std::string content = readFile(link + ".202612210000");
    EXPECT_EQ(content.find("version"), std::string::npos);
    EXPECT_NE(content.find("after init"), std::string::npos);
}

// Standard error on a pipe that nobody reads, while it lives.
class StalledStandardError {
  public:
    // The real standard error is saved under a second descriptor, which the destructor puts back.
    // The read end stays open, so writers meet a full pipe and not a broken one.
    StalledStandardError() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    ~StalledStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    // Everything written so far; the pipe has room again afterwards.
    std::string drain() {
        // The write end is still open, so a blocking read on the emptied pipe would wait for ever.
        // With O_NONBLOCK it returns -1 and ends the loop.
        std::string text;
        const int flags = ::fcntl(pipe_[0], F_GETFL);
        ::fcntl(pipe_[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

  private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(LogTest, AStandardErrorThatNobodyReadsNeverBlocksAndDropsWholeLines) {
    StalledStandardError stalled;
    // Far more than the pipe holds; all of it must return at once.
    std::atomic<bool> done{false};
    // Runs in a thread of its own so that the test can put a time limit on it.
    std::thread logging([&] {
        for (int i = 0; i < 5000; ++i) Infof("line %d %s", i, std::string(100, 'x'));
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(10)))
        << "logging blocked on standard error";
    logging.join();

    // 5000 messages of over 100 characters make more than 500000 bytes, so a smaller total proves
    // that lines were dropped.
    const std::string written = stalled.drain();
    EXPECT_LT(written.size(), 5000u * 100);
    EXPECT_EQ(written.back(), '\n') << "only whole lines";
    Info("after the reader came back");
    const std::string resumed = stalled.drain();
    // rfind from position 0 tests for a prefix: the report of dropped lines must come before the
    // new entry.
    EXPECT_EQ(resumed.rfind("log: ", 0), 0u) << resumed;
    EXPECT_NE(resumed.find(" lines dropped while standard error was not read\n"),
              std::string::npos);
    EXPECT_NE(resumed.find("after the reader came back"), std::string::npos);
    // The file got every line.
    EXPECT_EQ(jsonLines(datedFile()).size(), 5001u);
}

TEST(LogCallerTest, CallerIsTheBaseNameAndLine) {
    // The location and __LINE__ must stand on the same line to agree.
    EXPECT_EQ(callerOf(std::source_location::current()), here(__LINE__));
    // A call site that is not known.
    EXPECT_EQ(callerOf(std::source_location{}), "<\?\?\?>:1");
}

}  // namespace
}  // namespace brevalt
