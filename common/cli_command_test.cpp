/*
 * Drives CliCommand with a helper program whose first argument picks what it does, and judges each
 * run mostly by the log entries it leaves. A LogCapture is made before the command starts, and its
 * entries are searched by message, level and position, so the order of the runner's steps can be
 * read back from the log. Foreground starts can be inspected as soon as CliCommand returns,
 * whereas background starts need a wait for a log line or for the finish callback first. Cases
 * that use up descriptors, address space or processes, or that need a pid namespace, run in
 * death-test processes, whose exit code and standard error carry the verdict.
 */
#include "common/cli_command.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/test_support/log_capture.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"

namespace brevalt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The path is pasted into command lines that are split at every blank, so it must not contain a
// blank itself.
const std::string kChild = BREVALT_CLI_TEST_CHILD;

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.message);
    return out;
}

// Position of the first entry with this message (and level), or -1.
int indexOf(const std::vector<LogEntry>& entries, const std::string& message,
            LogLevel level = LogLevel::Info) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The whole message and the level must both match, so text logged at another level gives
        // -1. Since -1 is below every real position, an "is less than" check between two positions
        // also passes when the first entry is missing.
        if (entries[i].message == message && entries[i].level == level) return static_cast<int>(i);
    }
    return -1;
}

int countOf(const std::vector<LogEntry>& entries, const std::string& message, LogLevel level) {
    int count = 0;
    // The && binds tighter than +=, so an entry adds 1 when message and level both match and 0
    // otherwise.
    for (const auto& entry : entries) count += entry.message == message && entry.level == level;
    return count;
}

// The info entries that hold the child's output: those between the command
// line's entry and the end.
std::vector<std::string> outputChunks(const std::vector<LogEntry>& entries,
                                      const std::string& commandLine) {
    std::vector<std::string> chunks;
    for (const auto& entry : entries) {
        // The readers' end lines and the failing exit lines are logged at error level, so the
        // level test alone drops them. Of the info entries, the start line, "command done" and the
        // success line have to be named here; anything else logged at info level while capturing
        // counts as output.
        if (entry.level != LogLevel::Info || entry.message == "[" + commandLine + "]" ||
            entry.message == "command done" || entry.message.rfind("success! cmd:", 0) == 0) {
            continue;
        }
        chunks.push_back(entry.message);
    }
    return chunks;
}

// For "a  b" the first blank is at 1, giving "a", and the search goes on from 2. The blank found
// there gives an empty word, and the rest from 3 is "b". The empty line still gives one empty
// word, which is why CliCommand may read words[0] unchecked.
TEST(CliCommandTest, SplitsAtEverySingleBlank) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"./brtpservice uid sn", {"./brtpservice", "uid", "sn"}},
        {"a  b", {"a", "", "b"}},
        {" a", {"", "a"}},
        {"a ", {"a", ""}},
        {"", {""}},
        {"killall", {"killall"}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(splitCommandLine(line), words) << line;
}

TEST(CliCommandTest, DescribesHowAChildEnded) {
    // These are raw wait statuses: the exit code sits in the second byte, the signal number in the
    // low seven bits, and 0x80 marks a core dump. So 3 << 8 is 768 and reads as exit status 3,
    // while a bare SIGKILL reads as death by that signal.
    const std::pair<int, const char*> cases[] = {
        {0, "exit status 0"},
        {3 << 8, "exit status 3"},
        {255 << 8, "exit status 255"},
        {SIGKILL, "signal: killed"},
        {SIGTERM, "signal: terminated"},
        {SIGABRT | 0x80, "signal: aborted (core dumped)"},
        {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(describeWaitStatus(status), text);
}

TEST(CliCommandTest, ABurstOfTwoLinesIsOneEntryThenTheEndLines) {
    LogCapture capture;
    const std::string line = kChild + " lines";
    const CliResult result = CliCommand(line, false);
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.child);
    // A foreground start returns after superviseChild has finished, so the status and every log
    // line are there without waiting.
    EXPECT_TRUE(result.child->exited());

    const auto entries = capture.entries();
    const int start = indexOf(entries, "[" + line + "]");
    const int output = indexOf(entries, "a\nb\n");
    const int done = indexOf(entries, "command done");
    const int success = indexOf(entries, "success! cmd:" + line);
    EXPECT_EQ(start, 0) << testing::PrintToString(messages(entries));
    EXPECT_GT(output, start);
    // Each of the two readers logs one end line, and "<nil>" is the text for a normal end of the
    // pipe.
    EXPECT_EQ(countOf(entries, "<nil>", LogLevel::Error), 2);
    // The empty standard error may well end first, so "command done" may
    // come before or after the output; both precede the exit line.
    EXPECT_GT(done, start);
    EXPECT_LT(output, success);
    // The exit line comes last because superviseChild joins both readers and runs the finish
    // callback before it logs how the child ended.
    EXPECT_EQ(success, static_cast<int>(entries.size()) - 1);
    // "command done" follows the first reader's end report.
    EXPECT_LT(indexOf(entries, "<nil>", LogLevel::Error), done);
    for (const auto& entry : entries)
        EXPECT_EQ(entry.caller.rfind("cli_command_test.cpp", 0), std::string::npos);
}

TEST(CliCommandTest, ANonZeroExitIsLoggedAtErrorLevel) {
    // 255 is the largest code a wait status can carry, as reap() keeps eight bits of it.
    for (int code : {1, 3, 255}) {
        LogCapture capture;
        const CliResult result = CliCommand(kChild + " exit " + std::to_string(code), false);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(WEXITSTATUS(result.child->waitStatus()), code);
        const auto entries = capture.entries();
        EXPECT_EQ(
            indexOf(entries, "exit with exit status " + std::to_string(code), LogLevel::Error),
            static_cast<int>(entries.size()) - 1)
            << testing::PrintToString(messages(entries));
    }
}

// The program name has no slash, so the spawn looks it up on PATH, unlike the helper, which is
// started by its path.
TEST(CliCommandTest, KillallWithNothingToKillIsFoundOnThePathAndEndsNonZero) {
    LogCapture capture;
    const std::string line = "killall brevalt-never-running";
    const CliResult result = CliCommand(line, false);
    ASSERT_EQ(result.error, "");
    const auto entries = capture.entries();
    // Its complaint (in whatever language) names the process it looked for.
    const auto chunks = outputChunks(entries, line);
    ASSERT_EQ(chunks.size(), 1u) << testing::PrintToString(messages(entries));
    EXPECT_EQ(chunks[0].rfind("brevalt-never-running", 0), 0u) << chunks[0];
    EXPECT_EQ(indexOf(entries, "exit with exit status 1", LogLevel::Error),
              static_cast<int>(entries.size()) - 1);
}

// Two blanks between x and y make an empty argument. It has to reach the child as an argument of
// its own, shown as "<>", and the logged start line has to keep both blanks, because joining the
// split words with single blanks restores the line.
TEST(CliCommandTest, ArgumentsAreTheWordsEmptyOnesIncluded) {
    LogCapture capture;
    const std::string line = kChild + " args x  y";
    ASSERT_EQ(CliCommand(line, false).error, "");
    const auto entries = capture.entries();
    EXPECT_EQ(entries[0].message, "[" + kChild + " args x  y]");
    EXPECT_EQ(outputChunks(entries, line), std::vector<std::string>{"<x>\n<>\n<y>\n"});
}

TEST(CliCommandTest, OutputIsLoggedInChunksOfAtMost1024BytesExactlyAsRead) {
    LogCapture capture;
    const std::string line = kChild + " bytes 5000";
    ASSERT_EQ(CliCommand(line, false).error, "");
    std::string expected;
    // The running digits make swapped or altered pieces visible when the joined chunks are
    // compared with the expected text, which a run of one repeated character would hide.
    for (int i = 0; i < 5000; ++i) expected += static_cast<char>('0' + i % 10);
    std::string joined;
    const auto chunks = outputChunks(capture.entries(), line);
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.size(), 1024u);
        joined += chunk;
    }
    // 5000 bytes in pieces of at most 1024 need at least five, since four hold 4096. There may be
    // more, as a read can return less than a full piece.
    EXPECT_GE(chunks.size(), 5u);
    EXPECT_EQ(joined, expected);
}

// The four lines take two routes to the same error. The empty line and the one with a leading
// blank have an empty program name, which CliCommand turns into ENOENT before it makes a pipe. The
// other two fail inside posix_spawnp, one as a path and one after the PATH lookup.
TEST(CliCommandTest, AStartFailureReturnsTheErrorAndRunsNothing) {
    for (const std::string& line :
         {std::string(""), " " + kChild + " lines", std::string("./no-such-program here"),
          std::string("no-such-program-on-the-path")}) {
        LogCapture capture;
        bool finished = false;
        const CliResult result =
            CliCommand(line, false, [&](const ChildHandle&) { finished = true; });
        EXPECT_FALSE(result.child) << line;
        EXPECT_NE(result.error.find("No such file or directory"), std::string::npos)
            << result.error;
        EXPECT_FALSE(finished);
        // A later command's own first line marks the point by which anything
        // the failed start had left running would have logged too.
        const std::string marker = kChild + " lines";
        CliCommand(marker, false);
        auto entries = capture.entries();
        // A failed start leaves exactly two entries, the start line and the error, so the marker's
        // own start line must be the third, at index 2.
        ASSERT_GE(entries.size(), 3u) << testing::PrintToString(messages(entries));
        EXPECT_EQ(entries[2].message, "[" + marker + "]")
            << testing::PrintToString(messages(entries));
        // Drops everything the marker command logged, leaving the failed start's two entries.
        entries.resize(2);
        EXPECT_EQ(entries[0].message, "[" + line + "]");
        EXPECT_EQ(entries[1].level, LogLevel::Error);
        EXPECT_EQ(entries[1].message, result.error);
    }
}

// The resource-limit tests starve the sanitizers' run-time as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Fills every free descriptor below the highest one in use and lets the
// process open exactly `spare` more.
void leaveSpareDescriptors(int spare) {
    int highest = 0;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The listing itself holds a descriptor open, which may be the highest one seen. It is
        // closed again after this loop, and the next loop fills its number like any other gap.
        highest = std::max(highest, std::stoi(item.path().filename().string()));
    }
    for (int fd = 0; fd <= highest; ++fd) {
        // open() takes the lowest free number. All numbers below fd are in use by now, so the new
        // descriptor lands exactly on fd and closes the gap.
        if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed. With 5 as the highest in use and 4 to
    // spare it becomes 10, which leaves 6, 7, 8 and 9.
    limit.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Two pipes use up the four spare descriptors, so the eventfd for the stop signal fails.
// CliCommand saves that errno at once and reports it in place of a spawn error, after closing all
// four pipe ends.
TEST(CliCommandDeathTest, RunningOutOfDescriptorsIsReportedAsSuch) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own run-time needs descriptors of its own";
    // In this style the test program is run afresh for the death test, so the lowered limit stays
    // in that process and no thread of the parent is carried along by a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Room for the two pipes, none for what follows them.
    EXPECT_EXIT(
        {
            leaveSpareDescriptors(4);
            const CliResult result = CliCommand(kChild + " lines", false);
            std::exit(result.child ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "level=error msg=\".*Too many open files");
}

TEST(CliCommandDeathTest, NoReaderTaskIsAStartFailureWithoutFinishCallback) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than this leaves";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child would sleep for 60 seconds, but the failure path kills it before superviseChild
    // reaps it, so the foreground call returns early. That path also clears the finish callback,
    // and the exit code is 0 only if no handle came back and the callback did not run.
    EXPECT_EXIT(
        {
            // Address space for the spawn's small stack, none for a task's.
            long size = 0;
            std::ifstream status("/proc/self/status");
            for (std::string key; status >> key;) {
                // VmSize is given in kB, so the limit is built in kB and then multiplied: a size
                // of 10000 gives (10000 + 2048) * 1024 = 12337152 bytes, which is 2 MiB of room. A
                // thread stack that does not fit makes the std::thread constructor throw
                // std::system_error, which CliCommand catches.
                if (key == "VmSize:") {
                    status >> size;
                    break;
                }
            }
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(size + 2048) * 1024;
            ::setrlimit(RLIMIT_AS, &limit);
            bool finished = false;
            const CliResult result = CliCommand(kChild + " sleep 60", false,
                                                [&](const ChildHandle&) { finished = true; });
            std::exit(result.child || finished ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "level=error msg=\"start .*no reader task");
}

TEST(CliCommandTest, BackgroundReturnsAtOnceAndTheFinishCallbackRunsAfterTheReap) {
    for (const auto& [sig, name] :
         {std::pair{SIGKILL, "killed"}, std::pair{SIGTERM, "terminated"}}) {
        LogCapture capture;
        // The callback runs on the waiter task, so its results cross threads. The plain handle
        // below is read only after the exit line has been seen, which is logged once the callback
        // has returned.
        std::atomic<bool> exitedInCallback{false};
        std::atomic<int> callbacks{0};
        ChildHandle seen;
        const auto before = Clock::now();
        const CliResult result =
            CliCommand(kChild + " sleep 60", true, [&](const ChildHandle& child) {
                exitedInCallback = child->exited();
                seen = child;
                Info("finish callback");
                ++callbacks;
            });
        ASSERT_EQ(result.error, "");
        // The child sleeps for 60 seconds, so any wait for its end would overrun this bound by
        // far.
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_FALSE(result.child->exited());
        EXPECT_EQ(result.child->sendSignal(sig), 0);
        const std::string exitLine = std::string("exit with signal: ") + name;
        // The exit line is the last thing the waiter logs. Once it is there, the reap, both
        // readers' ends and the callback are over, and the checks below need no further waiting.
        ASSERT_TRUE(capture.waitForMessage(exitLine));

        const auto entries = capture.entries();
        EXPECT_EQ(callbacks, 1);
        EXPECT_TRUE(exitedInCallback);
        EXPECT_EQ(seen, result.child);
        const int done = indexOf(entries, "command done");
        const int callback = indexOf(entries, "finish callback");
        const int exit = indexOf(entries, exitLine, LogLevel::Error);
        EXPECT_LT(done, callback);
        EXPECT_LT(callback, exit);
        EXPECT_EQ(countOf(entries, "<nil>", LogLevel::Error), 2);
        // The handle outlives the child; a late signal cannot reach anyone.
        EXPECT_TRUE(result.child->exited());
        // The handle still owns its pidfd, but the process behind it has been reaped, so the
        // kernel answers ESRCH rather than looking the pid up again.
        EXPECT_EQ(result.child->sendSignal(SIGKILL), -ESRCH);
        EXPECT_EQ(WTERMSIG(result.child->waitStatus()), sig);
    }
}

TEST(CliCommandTest, AChildThatKeepsStandardErrorOpenDoesNotHoldTheWaiter) {
    LogCapture capture;
    const CliResult result = CliCommand(kChild + " hold-stderr 4", true);
    ASSERT_EQ(result.error, "");
    // Standard output ends at once: the waiter reports it while the child
    // still runs with standard error open.
    ASSERT_TRUE(capture.waitForMessage("command done"));
    // waitForOutputEnd returns at the first pipe's end report, and reap() then blocks until the
    // child itself ends. "command done" can therefore be logged while the child is still alive.
    EXPECT_FALSE(result.child->exited());
    ASSERT_TRUE(capture.waitForMessage("success! cmd:" + kChild + " hold-stderr 4"));
    EXPECT_EQ(countOf(capture.entries(), "<nil>", LogLevel::Error), 2);
}

TEST(CliCommandTest, AGrandchildHoldingStandardErrorBlocksNothing) {
    LogCapture capture;
    const std::string line = kChild + " orphan-stderr 120";
    const auto before = Clock::now();
    const CliResult result = CliCommand(line, false);
    ASSERT_EQ(result.error, "");
    // The grandchild is asked for 120, so a runner that waited for standard error to close would
    // miss this bound.
    EXPECT_LT(Clock::now() - before, 60s);

    const auto entries = capture.entries();
    const auto chunks = outputChunks(entries, line);
    ASSERT_EQ(chunks.size(), 1u);
    // The child prints the grandchild's pid as its one output line, and stoi stops at the newline.
    // The pid is needed to end the grandchild, since nothing else here does.
    const pid_t grandchild = std::stoi(chunks[0]);
    ::kill(grandchild, SIGKILL);
    // Standard output ended normally; the reader of standard error was ended
    // once the child had been reaped, although the pipe was still open.
    EXPECT_EQ(countOf(entries, "<nil>", LogLevel::Error), 1);
    // A reader that is told to stop before its pipe has ended logs operation_canceled in place of
    // "<nil>".
    EXPECT_EQ(countOf(entries, std::make_error_code(std::errc::operation_canceled).message(),
                      LogLevel::Error),
              1)
        << testing::PrintToString(messages(entries));
    EXPECT_EQ(indexOf(entries, "success! cmd:" + line), static_cast<int>(entries.size()) - 1);
}

TEST(CliCommandTest, AGrandchildFloodingStandardErrorDoesNotDelayTheEnd) {
    // The flood would fill the test's own standard error: send it away.
    const int savedStderr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);

    // Only the entries that are not the flood itself are kept. Those are
    // slow to log, as on a slow disk, so the pipe never runs dry.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogEntry> entries;
    bool finished = false;
    const int hook = addLogHook({LogLevel::Info, LogLevel::Error}, [&](const LogEntry& entry) {
        if (entry.message.find('z') != std::string::npos) {
            // The delay is taken before the mutex is locked, so slow flood entries do not hold up
            // the callback or the checks that need the same mutex.
            std::this_thread::sleep_for(1ms);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    });
    const std::string line = kChild + " orphan-flood 40";
    const CliResult result = CliCommand(line, true, [&](const ChildHandle&) {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
    });
    ASSERT_EQ(result.error, "");
    bool finishedInTime;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The result is kept instead of asserted at once, because the grandchild must still be
        // killed and the callback awaited before this function may return.
        finishedInTime = changed.wait_for(lock, 20s, [&] { return finished; });
    }
    // The grandchild's pid is the child's one line on standard output.
    pid_t grandchild = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : entries) {
            // Only digits and a closing newline pass, which tells the pid line from the start
            // line, the end lines and "command done".
            if (!entry.message.empty() && entry.message.back() == '\n' &&
                entry.message.find_first_not_of("0123456789\n") == std::string::npos) {
                grandchild = std::stoi(entry.message);
            }
        }
    }
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    {
        // The callback refers to this frame: let it run before leaving.
        std::unique_lock<std::mutex> lock(mutex);
        // This wait has no time limit on purpose: the callback holds references to the mutex, the
        // condition variable and the flag, all of them locals here. Killing the grandchild first
        // ends the flood, so even a reader that had not stopped comes to its end.
        changed.wait(lock, [&] { return finished; });
    }
    removeLogHook(hook);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);

    EXPECT_TRUE(finishedInTime) << "the finish callback waited for the flood to end";
    EXPECT_GT(grandchild, 0);
    std::lock_guard<std::mutex> lock(mutex);
    // Both readers are joined before the finish callback runs, so their end lines are already in
    // the list by now, whether or not the exit line has followed yet.
    EXPECT_EQ(countOf(entries, "<nil>", LogLevel::Error), 1);
    EXPECT_EQ(countOf(entries, std::make_error_code(std::errc::operation_canceled).message(),
                      LogLevel::Error),
              1)
        << testing::PrintToString(messages(entries));
}

TEST(CliCommandTest, NoDescriptorOfTheParentReachesTheChild) {
    // Descriptors opened without close-on-exec, as a careless library might.
    const int leakyFile = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_EQ(::pipe(leakyPipe), 0);
    LogCapture capture;
    const std::string line = kChild + " fds";
    ASSERT_EQ(CliCommand(line, false).error, "");
    // The leaked descriptors are open across the spawn and would be inherited by default. They are
    // missing from the child's list because the spawn closes everything from 3 upwards.
    EXPECT_EQ(outputChunks(capture.entries(), line), std::vector<std::string>{"0\n1\n2\n"});
    ::close(leakyFile);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);
}

// The child's "SigBlk" and "SigIgn" masks (what it catches is its own
// business: a handler never survives the exec). The C library's own
// reserved real-time signals (those below SIGRTMIN) are left out: its spawn
// sets them to ignored for its own safety, and programs never use them.
std::map<std::string, unsigned long long> signalMasks(const std::vector<LogEntry>& entries,
                                                      const std::string& line) {
    std::string all;
    // The output may arrive in several chunks, cut at any byte, so it is joined before it is
    // parsed.
    for (const auto& chunk : outputChunks(entries, line)) all += chunk;
    unsigned long long reserved = 0;
    // Signal n is bit n - 1 in these masks. With SIGRTMIN at 34 the loop covers 32 and 33 and
    // gives 0x180000000.
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ULL << (sig - 1);
    std::map<std::string, unsigned long long> masks;
    std::istringstream in(all);
    std::string name, hex;
    while (in >> name >> hex) {
        // The names keep their colon, so callers look up "SigBlk:" and "SigIgn:". The values are
        // hexadecimal without a prefix, hence the explicit base.
        if (name != "SigCgt:") masks[name] = std::stoull(hex, nullptr, 16) & ~reserved;
    }
    return masks;
}

// An exec by itself resets caught signals but passes on ignored ones and the blocked mask. The
// ignored SIGTERM and the blocked SIGHUP would therefore show up in the child if the spawn
// attributes did not reset them.
TEST(CliCommandTest, ChildrenStartWithDefaultSignalsAndTheRequestedMask) {
    // The parent ignores one signal, catches another and blocks a third.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction catcher {};
    catcher.sa_handler = [](int) {};
    struct sigaction oldTerm, oldUsr2;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &catcher, &oldUsr2), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    // The mask belongs to the calling thread, which is also the one that spawns, so the child
    // would inherit exactly this mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    const std::string line = kChild + " signals";
    using Masks = std::map<std::string, unsigned long long>;
    {
        LogCapture capture;
        ASSERT_EQ(CliCommand(line, false).error, "");
        EXPECT_EQ(signalMasks(capture.entries(), line), (Masks{{"SigBlk:", 0}, {"SigIgn:", 0}}));
    }
    {
        LogCapture capture;
        ASSERT_EQ(CliCommand(line, true, {}, SpawnOptions{.blockKeepAliveSignal = true}).error, "");
        ASSERT_TRUE(capture.waitForMessage("success! cmd:" + line));
        // The requested mask replaces the inherited one instead of adding to it: SIGUSR1 is the
        // sole bit set, and the parent's SIGHUP is gone.
        EXPECT_EQ(signalMasks(capture.entries(), line),
                  (Masks{{"SigBlk:", 1ULL << (SIGUSR1 - 1)}, {"SigIgn:", 0}}));
    }

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
}

TEST(CliCommandTest, AChildThatOutlivesItsCallerHasASessionAndItsSigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe;
    // SIGPIPE has to be ignored here first, as outliveCaller keeps the caller's disposition and a
    // default one would look the same in both rounds.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    for (const bool outlive : {false, true}) {
        SCOPED_TRACE(outlive);
        const SpawnOptions options{.outliveCaller = outlive};
        {
            LogCapture capture;
            ASSERT_EQ(CliCommand(kChild + " session", false, {}, options).error, "");
            EXPECT_EQ(outputChunks(capture.entries(), kChild + " session"),
                      std::vector<std::string>{outlive ? "own session\n" : "caller's session\n"});
        }
        LogCapture capture;
        ASSERT_EQ(CliCommand(kChild + " signals", false, {}, options).error, "");
        // Without outliveCaller SIGPIPE is among the signals reset to default, so the mask is 0.
        // With it the signal is left out of that set and stays ignored: number 13 gives bit 12, or
        // 0x1000.
        EXPECT_EQ(signalMasks(capture.entries(), kChild + " signals")["SigIgn:"],
                  outlive ? 1ULL << (SIGPIPE - 1) : 0);
    }
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST(CliCommandTest, AGrandchildHoldingBothPipesCannotKeepTheChildUnreaped) {
    LogCapture capture;
    const std::string line = kChild + " orphan-both 120";
    std::atomic<bool> finished{false};
    const auto before = Clock::now();
    const CliResult result = CliCommand(line, true, [&](const ChildHandle&) { finished = true; });
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(capture.waitForMessage("success! cmd:" + line, 10s));
    // With both pipes held open no end report arrives, so the waiter goes on by the child's end
    // plus kOutputGraceMs, half a second. The bound leaves ample room above that and is far below
    // the grandchild's 120.
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(result.child->exited());
    const auto entries = capture.entries();
    const auto chunks = outputChunks(entries, line);
    ASSERT_EQ(chunks.size(), 1u);
    ::kill(std::stoi(chunks[0]), SIGKILL);
    // Both readers were ended with their pipes still open.
    EXPECT_EQ(countOf(entries, std::make_error_code(std::errc::operation_canceled).message(),
                      LogLevel::Error),
              2);
    EXPECT_LT(indexOf(entries, "command done"), indexOf(entries, "success! cmd:" + line));
}

// An ordinary user of the tests' own, so a limit on its processes counts
// nothing but the test's. Root only; empty when it cannot be had.
std::optional<std::pair<uid_t, gid_t>> testUser() {
    if (::geteuid() != 0) return std::nullopt;
    const char* name = "brevalt-test";
    // The account is made once and found again by later runs. Whether useradd worked is judged by
    // the second lookup, not by its exit status.
    if (::getpwnam(name) == nullptr) {
        [[maybe_unused]] int made = std::system(
            "useradd --system --no-create-home --shell /usr/sbin/nologin brevalt-test "
            ">/dev/null 2>&1");
    }
    const passwd* user = ::getpwnam(name);
    if (user == nullptr) return std::nullopt;
    return std::pair{user->pw_uid, user->pw_gid};
}

TEST(CliCommandDeathTest, NoWaiterTaskEndsTheChildAndFailsTheStart) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time starts tasks of its own";
    const auto user = testUser();
    if (!user) GTEST_SKIP() << "needs root to make an ordinary user";
    // The user may not enter the checkout (a clone in root's home folder).
    TempFolder runnable("cli-child");
    const std::string child = installProgram(kChild, runnable / "child");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RLIMIT_NPROC counts threads as well as processes of a user and does not bind root, hence the
    // change of user. Groups go first, because after setuid the process may no longer change them.
    // With one thread running the limit is 4: that thread, the child and two readers, so starting
    // the waiter fails. The child is then killed and supervised on the calling thread, which gives
    // the expected exit line.
    EXPECT_EXIT(
        {
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(user->second) == 0 &&
                                 ::setuid(user->first) == 0;
            if (!dropped) std::exit(2);
            // This process, the child and its two readers; no waiter.
            int threads = 0;
            std::ifstream status("/proc/self/status");
            for (std::string key; status >> key;) {
                if (key == "Threads:") status >> threads;
            }
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(threads + 3);
            ::setrlimit(RLIMIT_NPROC, &limit);
            bool finished = false;
            const CliResult result =
                CliCommand(child + " sleep 60", true, [&](const ChildHandle&) { finished = true; });
            const bool failed = !result.child && !finished &&
                                result.error.find("no waiter task") != std::string::npos;
            std::exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "no waiter task(.|\n)*exit with signal: killed");
}

TEST(CliCommandTest, ManyChildrenAtOnce) {
    LogCapture capture;
    std::vector<std::thread> starters;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&, i] {
            // Even numbers start in the background, so four of each kind run at once through the
            // same code.
            const bool background = i % 2 == 0;
            const CliResult result =
                CliCommand(kChild + " lines", background, [&](const ChildHandle&) { ++finished; });
            EXPECT_EQ(result.error, "");
        });
    }
    for (auto& starter : starters) starter.join();
    ASSERT_TRUE(waitUntil([&] { return finished == 8; }));
    // The callback runs before the exit line is logged, so eight finished callbacks do not yet
    // mean eight success lines. The lines need a wait of their own.
    ASSERT_TRUE(capture.waitFor([](const std::vector<LogEntry>& entries) {
        return countOf(entries, "success! cmd:" + kChild + " lines", LogLevel::Info) == 8;
    }));
    EXPECT_EQ(countOf(capture.entries(), "a\nb\n", LogLevel::Info), 8);
}

// Runs as process 1 of a fresh pid namespace with its own /proc: ends a
// child, hands its pid to a new process, then signals the old handle.
int signalAfterThePidWasRecycled() {
    const CliResult result = CliCommand(kChild + " sleep 60", true);
    if (!result.child) return 10;
    const pid_t old = result.child->pid();
    if (result.child->sendSignal(SIGKILL) != 0) return 11;
    // The pid becomes free only when the waiter has reaped the child, so it cannot be handed on
    // before exited() is true.
    if (!waitUntil([&] { return result.child->exited(); })) return 12;

    {
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        // The kernel gives the next process the number after the one written here: if the old pid
        // was 7, writing 6 makes the fork return 7. The stream is closed at the end of this block,
        // which gets the value written before the fork.
        lastPid << old - 1;
    }
    const pid_t heir = ::fork();
    if (heir == 0) {
        for (;;) ::pause();
    }
    if (heir != old) {
        ::kill(heir, SIGKILL);
        return 13;
    }
    const int signalled = result.child->sendSignal(SIGKILL);
    // A kill takes hold when it is sent, so whichever signal ends the heir
    // first tells whether the handle's one reached it.
    ::kill(heir, SIGTERM);
    int status = 0;
    ::waitpid(heir, &status, 0);
    // The handle's SIGKILL was sent before the SIGTERM, so an heir that died of SIGTERM cannot
    // have received it.
    const bool heirSpared = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    if (signalled != -ESRCH) return 14;
    return heirSpared ? 0 : 15;
}

// The exit codes name the step that went wrong: 13 means the pid could not
// be handed on, 14 that the old handle's signal was sent anyway, 15 that it
// reached the new owner of the pid.
TEST(CliCommandDeathTest, ASignalThroughTheHandleNeverReachesTheNextOwnerOfThePid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const pid_t outer = ::fork();
            if (outer == 0) {
                // A new pid namespace applies to children made afterwards, not to the caller, so a
                // second fork is needed to get its process 1. The extra process around it keeps
                // the changed namespaces away from the one that reports the result.
                if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(2);
                const pid_t init = ::fork();
                if (init == 0) {
                    // Mounts are made private first, so that the new /proc does not spread to the
                    // mount namespace outside.
                    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                        _exit(3);
                    }
                    // When process 1 of the namespace ends, the kernel kills whatever is left
                    // inside it, so no paused process stays behind on an early return.
                    _exit(signalAfterThePidWasRecycled());
                }
                int status = 0;
                if (init < 0 || ::waitpid(init, &status, 0) != init) _exit(4);
                // The code is handed up unchanged through each level, while 5 and 7 stand for a
                // process that ended without an exit code of its own.
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
            }
            int status = 0;
            if (outer < 0 || ::waitpid(outer, &status, 0) != outer) std::exit(6);
            std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 7);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevalt
