/*
 * Checks RotatingLog on real files in temporary folders, with the time set by hand so that
 * midnights and week-old files need no waiting. Most tests build a folder, a clock and a log,
 * write lines and compare the files, link and leftovers on disk. Cleaning compares the log's clock
 * with modification times, so the tests stamp files relative to the manual clock. Expected names
 * are local dates and hold only in the zone the test runs in.
 */
#include "common/rotating_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// The test runs in the zone CET-1CEST (set by its CMake registration).
// 2026-12-21 23:40:05 local time.
const system_clock::time_point kEvening = system_clock::from_time_t(1797892805);

// Time that moves only through set. The count is atomic so that writers in several threads can
// read it, and function captures this, so the clock has to outlive the log: tests declare it
// first.
class ManualClock {
  public:
    explicit ManualClock(system_clock::time_point start) : now_(start.time_since_epoch().count()) {}
    void set(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
    system_clock::time_point now() const {
        return system_clock::time_point(system_clock::duration(now_.load()));
    }
    RotatingLog::Clock function() {
        return [this] { return now(); };
    }

  private:
    std::atomic<system_clock::rep> now_;
};

// Sets access and modification time alike, in whole seconds. A failed ASSERT in a helper ends only
// the helper; the test goes on, marked as failed.
void setModificationTime(const std::string& path, system_clock::time_point t) {
    const timespec times[2] = {{system_clock::to_time_t(t), 0}, {system_clock::to_time_t(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// umask can be read only by setting it, so it is changed to 0 and put back at once. It belongs to
// the whole process: no other thread should create files meanwhile.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The inner braces close the stream first; a later flush would replace the modification time set
// here.
void touch(const std::string& path, system_clock::time_point modified) {
    { std::ofstream(path) << "old\n"; }
    setModificationTime(path, modified);
}

TEST(RotatingLogTest, FileNamesAreThoseOfLocalMidnight) {
    EXPECT_EQ(RotatingLog::fileNameFor("/x/agent.log", kEvening), "/x/agent.log.202612210000");
    // 00:30 local on the 22nd is still the 21st in UTC.
    EXPECT_EQ(RotatingLog::fileNameFor("/x/agent.log", kEvening + std::chrono::minutes(50)),
              "/x/agent.log.202612220000");
    // 23:40:05 less 23:40:04 leaves 00:00:01, just inside the day.
    EXPECT_EQ(RotatingLog::fileNameFor("/x/agent.log", kEvening - hours(23) - seconds(40 * 60 + 4)),
              "/x/agent.log.202612210000");
    // Summer time: 2026-07-01 00:10 local is 2026-06-30 22:10 UTC.
    EXPECT_EQ(RotatingLog::fileNameFor("agent.log", system_clock::from_time_t(1782857400)),
              "agent.log.202607010000");
}

TEST(RotatingLogTest, FileNamesEndInMidnightEvenWhenTheClockSkippedIt) {
    // A zone whose summer time starts at midnight: on 2026-09-06 the clocks
    // go from 23:59:59 straight to 01:00, so that day has no 00:00.
    const char* zone = std::getenv("TZ");
    // A copy, since setenv may invalidate what getenv returned; nullopt tells an unset zone from
    // an empty one.
    const std::optional<std::string> saved =
        zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "<-04>4<-03>,M9.1.0/0,M4.1.0/0", 1);
    ::tzset();
    // 2026-09-06 12:00 local (-03), 15:00 UTC.
    const std::string name =
        RotatingLog::fileNameFor("agent.log", system_clock::from_time_t(1788706800));
    // Put back, and reread by tzset, because later tests in this process expect the registered
    // zone.
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(name, "agent.log.202609060000");
}

TEST(RotatingLogTest, FirstWriteCreatesFolderFileAndRelativeLink) {
    TempFolder folder;
    ManualClock clock(kEvening);
    const std::string link = folder / "logs/agent.log";
    RotatingLog log(link, clock.function());
    ASSERT_EQ(log.write("one\n"), 0);
    ASSERT_EQ(log.write("two\n"), 0);

    const std::string dated = folder / "logs/agent.log.202612210000";
    EXPECT_EQ(readFile(dated), "one\ntwo\n");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "agent.log.202612210000");
    EXPECT_EQ(readFile(link), "one\ntwo\n");

    struct stat info;
    ASSERT_EQ(::stat((folder / "logs").c_str(), &info), 0);
    // mkdir and open take the umask off the mode they are given, so the expected bits do the same.
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~currentUmask());
    ASSERT_EQ(::stat(dated.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~currentUmask());
    EXPECT_FALSE(fs::exists(dated + "_lock"));
    // symlink_status looks at the link itself; exists on the path would follow it and miss a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dated + "_symlink")));
}

TEST(RotatingLogTest, EntriesOnEitherSideOfMidnightGoToTwoFiles) {
    TempFolder folder;
    ManualClock clock(system_clock::from_time_t(1797893999));  // 23:59:59 local
    const std::string link = folder / "agent.log";
    RotatingLog log(link, clock.function());
    ASSERT_EQ(log.write("before\n"), 0);
    EXPECT_EQ(fs::read_symlink(link), "agent.log.202612210000");
    clock.set(system_clock::from_time_t(1797894001));  // 00:00:01 local
    ASSERT_EQ(log.write("after\n"), 0);

    EXPECT_EQ(readFile(folder / "agent.log.202612210000"), "before\n");
    EXPECT_EQ(readFile(folder / "agent.log.202612220000"), "after\n");
    EXPECT_EQ(fs::read_symlink(link), "agent.log.202612220000");
}

TEST(RotatingLogTest, RotationDeletesDatedFilesOlderThanSevenDays) {
    TempFolder folder;
    ManualClock clock(kEvening);
    const auto now = clock.now();
    // The dates in the names play no part in cleaning, which goes by modification time. The cutoff
    // is seven days before now, so the file stamped eight days back goes and the one 60 seconds
    // inside stays.
    const std::string eightDays = folder / "agent.log.202612130000";
    const std::string sixDays = folder / "agent.log.202612150000";
    const std::string justInside = folder / "agent.log.202612140000";
    // Kept for its _lock suffix in spite of its 30 days; the relay file is kept because its name
    // does not start with "agent.log.".
    const std::string strayLock = folder / "agent.log.202612010000_lock";
    const std::string otherLog = folder / "relay.log.202612010000";
    touch(eightDays, now - hours(24 * 8));
    touch(sixDays, now - hours(24 * 6));
    touch(justInside, now - RotatingLog::kMaxAge + seconds(60));
    touch(strayLock, now - hours(24 * 30));
    touch(otherLog, now - hours(24 * 30));

    RotatingLog log(folder / "agent.log", clock.function());
    ASSERT_EQ(log.write("x\n"), 0);

    EXPECT_FALSE(fs::exists(eightDays));
    EXPECT_TRUE(fs::exists(sixDays));
    EXPECT_TRUE(fs::exists(justInside));
    EXPECT_TRUE(fs::exists(strayLock));
    EXPECT_TRUE(fs::exists(otherLog));
    EXPECT_TRUE(fs::exists(folder / "agent.log.202612210000"));

    // Cleaning happens at rotations only: a file that ages within the day
    // stays until the next one.
    touch(sixDays, now - hours(24 * 9));
    ASSERT_EQ(log.write("y\n"), 0);
    EXPECT_TRUE(fs::exists(sixDays));
    clock.set(now + hours(24));
    ASSERT_EQ(log.write("z\n"), 0);
    EXPECT_FALSE(fs::exists(sixDays));
}

// The log's clock runs 30 days ahead, so its cutoff lies 23 days after the real time the new file
// is stamped with. Without the comparison with the current file, the first rotation would delete
// it.
TEST(RotatingLogTest, TheFileJustOpenedIsNeverCleanedUp) {
    TempFolder folder;
    // Far ahead of the real clock, so every real modification time is old.
    ManualClock clock(system_clock::now() + hours(24 * 30));
    RotatingLog log(folder / "agent.log", clock.function());
    ASSERT_EQ(log.write("kept\n"), 0);
    EXPECT_EQ(readFile(folder / "agent.log"), "kept\n");
}

TEST(RotatingLogTest, AnExistingLockSkipsTheRotationButNotTheWrite) {
    TempFolder folder;
    ManualClock clock(kEvening);
    const std::string dated = folder / "agent.log.202612210000";
    const std::string old = folder / "agent.log.202612010000";
    touch(old, clock.now() - hours(24 * 20));
    touch(dated + "_lock", clock.now());

    RotatingLog log(folder / "agent.log", clock.function());
    ASSERT_EQ(log.write("written anyway\n"), 0);

    EXPECT_EQ(readFile(dated), "written anyway\n");
    // No link: rotate returned before making it and before cleaning, which is also why the old
    // file survives.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "agent.log")));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(dated + "_lock"));  // it belongs to the other process
}

// The link starts on the day before, and its temporary name is taken. Rotation has to remove that
// leftover, or symlink would fail with EEXIST and the link would stay on the 20th.
TEST(RotatingLogTest, TheLinkIsReplacedNotRecreated) {
    TempFolder folder;
    ManualClock clock(kEvening);
    const std::string link = folder / "agent.log";
    fs::create_symlink("agent.log.202612200000", link);
    touch(folder / "agent.log.202612210000_symlink", clock.now());  // left by a crash

    RotatingLog log(link, clock.function());
    ASSERT_EQ(log.write("x\n"), 0);
    EXPECT_EQ(fs::read_symlink(link), "agent.log.202612210000");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "agent.log.202612210000_symlink")));
}

TEST(RotatingLogTest, FailureToCreateTheFolderIsReturnedAndRetried) {
    TempFolder folder;
    ManualClock clock(kEvening);
    touch(folder / "logs", clock.now());  // a file where the folder belongs
    RotatingLog log(folder / "logs/agent.log", clock.function());
    EXPECT_EQ(log.write("lost\n"), -ENOTDIR);
    fs::remove(folder / "logs");
    // The failed open left currentFile_ empty, so the same object goes through openFor again.
    EXPECT_EQ(log.write("kept\n"), 0);
    EXPECT_EQ(readFile(folder / "logs/agent.log"), "kept\n");
}

// Each writer has its own mutex and descriptor, so between the two only O_APPEND and the single
// write keep lines whole; odd threads use first, even ones second. 4 threads of 200 lines give the
// 800, and at 3001 bytes each they stay far below the default daily bound.
TEST(RotatingLogTest, WritersOfTwoProcessesNeverSplitALine) {
    TempFolder folder;
    ManualClock clock(kEvening);
    // Two writers on one folder stand for the agent and ota.
    RotatingLog first(folder / "agent.log", clock.function());
    RotatingLog second(folder / "agent.log", clock.function());
    const std::string line = std::string(3000, 'x') + "\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) ASSERT_EQ((t % 2 ? first : second).write(line), 0);
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream all(readFile(folder / "agent.log.202612210000"));
    std::string got;
    int lines = 0;
    while (std::getline(all, got)) {
        ASSERT_EQ(got, line.substr(0, line.size() - 1));
        ++lines;
    }
    EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace brevalt

namespace brevalt {
namespace {

std::vector<std::string> linesOf(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ten lines of 100 bytes fill the bound of 1000 exactly. The eleventh is dropped and brings the
// note, the rest are dropped in silence: 25 - 10 = 15, the count the next day reports. Today's
// file thus holds ten lines and one note.
TEST(RotatingLogTest, ADaysFileStopsAtItsBoundWithOneNoteAndTheCountGoesToTheNextDay) {
    TempFolder folder;
    ManualClock clock(kEvening);
    const std::string link = folder / "logs/agent.log";
    RotatingLog log(link, clock.function(), /*maxBytesPerDay=*/1000);
    const std::string line = std::string(99, 'x') + "\n";
    for (int i = 0; i < 25; ++i) ASSERT_EQ(log.write(line), 0);
    const auto today = linesOf(RotatingLog::fileNameFor(link, kEvening));
    ASSERT_EQ(today.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(today[i] + "\n", line);
    EXPECT_NE(today[10].find("log file reached its daily bound of 1000 bytes"), std::string::npos)
        << today[10];

    const auto tomorrow = kEvening + hours(1);
    clock.set(tomorrow);
    ASSERT_EQ(log.write(line), 0);
    const auto next = linesOf(RotatingLog::fileNameFor(link, tomorrow));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_NE(next[0].find("15 log lines dropped from agent.log.202612210000 beyond its daily "
                           "bound of 1000 bytes"),
              std::string::npos)
        << next[0];
    EXPECT_EQ(next[1] + "\n", line);
}

// The limit of 150 leaves 50 bytes after the first line, so the second goes out by half, the next
// write fails with EFBIG, and append cuts the file back to 100. Only the soft limit is lowered, so
// it can be raised again for the third line. The exit code names the failed step: 2, 3 and 4 for
// the writes, 5 for the content.
TEST(RotatingLogDeathTest, ALineThatGoesOutInPartIsTakenBack) {
    // The child runs in a fresh start of the test program, and its signal handling and file size
    // limit end with it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    const std::string link = folder / "logs/agent.log";
    EXPECT_EXIT(
        {
            // A file size limit stands in for a full disk: the write beyond
            // it goes out in part, then fails.
            ::signal(SIGXFSZ, SIG_IGN);
            RotatingLog log(link, [] { return kEvening; });
            const std::string first = std::string(99, 'a') + "\n";
            const std::string cut = std::string(99, 'b') + "\n";
            const std::string last = std::string(99, 'c') + "\n";
            if (log.write(first) != 0) std::exit(2);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            rlimit full = limit;
            full.rlim_cur = 150;
            ::setrlimit(RLIMIT_FSIZE, &full);
            if (log.write(cut) != -EFBIG) std::exit(3);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            if (log.write(last) != 0) std::exit(4);
            const std::string content = readFile(RotatingLog::fileNameFor(link, kEvening));
            std::exit(content == first + last ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevalt
