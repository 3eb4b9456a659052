#include "common/cli_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/pipe_reader.h"

extern char** environ;

namespace brevalt {

namespace {

// Called through syscall(): the C library's own wrappers are not declared for
// C++ in every version.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signalThroughPidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ChildProcess::~ChildProcess() {
    ::close(pidfd_);
}

int ChildProcess::sendSignal(int sig) {
    if (signalThroughPidfd(pidfd_, sig) != 0) return -errno;
    return 0;
}

int ChildProcess::reap() {
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) ==
            0) {
            break;
        }
        if (errno != EINTR) return -1;
    }
    int status;
    switch (info.si_code) {
        case CLD_EXITED:
            status = (info.si_status & 0xFF) << 8;
            break;
        case CLD_DUMPED:
            status = (info.si_status & 0x7F) | 0x80;
            break;
        default:
            status = info.si_status & 0x7F;
            break;
    }
    waitStatus_ = status;
    exited_.store(true);
    return status;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = commandLine.find(' ', start);
        if (blank == std::string::npos) {
            words.push_back(commandLine.substr(start));
            return words;
        }
        words.push_back(commandLine.substr(start, blank - start));
        start = blank + 1;
    }
}

std::string describeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        const char* description = ::sigdescr_np(sig);
        std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
        std::string text = "signal: " + name;
        if (WCOREDUMP(waitStatus)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status " + std::to_string(waitStatus);
}

namespace {

// The first end report of the two readers; a later one is dropped at once.
// The report also makes a descriptor readable, so the waiter can watch it
// beside the child's end.
class EndReports {
  public:
    EndReports() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EndReports() {
        if (fd_ >= 0) ::close(fd_);
    }
    EndReports(const EndReports&) = delete;
    EndReports& operator=(const EndReports&) = delete;

    void report(std::error_code result) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reported_) return;
        reported_ = true;
        first_ = result;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
    }

    // -1 when no descriptor could be made; then only reported() tells.
    int descriptor() const { return fd_; }

    bool reported() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reported_;
    }

  private:
    std::mutex mutex_;
    const int fd_;
    bool reported_ = false;
    std::error_code first_;
};

// Waits until the first pipe has ended or, once the child has ended, at most
// kOutputGraceMs more.
void waitForOutputEnd(EndReports& reports, ChildProcess& child) {
    bool childEnded = false;
    while (!reports.reported()) {
        pollfd watched[2] = {{reports.descriptor(), POLLIN, 0},
                             {childEnded ? -1 : child.endDescriptor(), POLLIN, 0}};
        // Without a report descriptor, look again every few milliseconds.
        const int timeout = childEnded ? kOutputGraceMs : (reports.descriptor() < 0 ? 10 : -1);
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (watched[1].revents != 0) {
            childEnded = true;
            continue;
        }
        if (ready == 0 && childEnded) return;
    }
}

// Everything the waiter needs for one child.
struct ChildRun {
    ChildHandle child;
    std::string commandLine;
    FinishCallback finish;
    int stopFd = -1;
    std::shared_ptr<EndReports> reports = std::make_shared<EndReports>();
    std::vector<std::thread> readers;

    ~ChildRun() {
        if (stopFd >= 0) ::close(stopFd);
    }
};

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Pipe ends and the stop descriptor live above 0..2, so the spawn's dup2 onto
// 1 and 2 never meets one of them already sitting there.
int moveAboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

int makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    ends[0] = moveAboveStandardStreams(ends[0]);
    ends[1] = moveAboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int error = errno;
        closeIfOpen(ends[0]);
        closeIfOpen(ends[1]);
        return -error;
    }
    return 0;
}

std::string startError(const std::string& program, int error) {
    return "start \"" + program + "\": " + std::strerror(error);
}

CliResult failedStart(const std::string& error) {
    Error(error);
    return {nullptr, error};
}

// Steps after the start: first pipe ended, reap, readers ended, callback,
// exit line.
void superviseChild(ChildRun& run) {
    waitForOutputEnd(*run.reports, *run.child);
    Info("command done");
    const int status = run.child->reap();
    // Only now are the readers told to stop; they close their own pipe ends.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(run.stopFd, &one, sizeof one);
    for (auto& reader : run.readers) reader.join();
    if (run.finish) run.finish(run.child);
    if (status < 0) {
        Errorf("exit with %s", "an unknown status (the child could not be waited for)");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        Infof("success! cmd:%s", run.commandLine);
    } else {
        Errorf("exit with %s", describeWaitStatus(status));
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(int stdoutFd, int stderrFd, const SpawnOptions& options) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
        // Descriptors opened by other threads without close-on-exec must not
        // leak either (a relay that outlives the agent would hold its port).
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigfillset(&all);
        if (options.outliveCaller) sigdelset(&all, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &all);
        sigset_t mask;
        sigemptyset(&mask);
        if (options.blockKeepAliveSignal) sigaddset(&mask, SIGUSR1);
        posix_spawnattr_setsigmask(&attributes, &mask);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (options.outliveCaller) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes, flags);
    }

    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

CliResult CliCommand(const std::string& commandLine, bool background, FinishCallback finish,
                     SpawnOptions options) {
    const std::vector<std::string> words = splitCommandLine(commandLine);
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) joined += (i > 0 ? " " : "") + words[i];
    Infof("[%s]", joined);

    const std::string& program = words[0];
    if (program.empty()) return failedStart(startError(program, ENOENT));

    int stdoutPipe[2];
    int stderrPipe[2];
    int result = makePipe(stdoutPipe);
    if (result != 0)
        return failedStart("start: cannot make a pipe: " + std::string(std::strerror(-result)));
    result = makePipe(stderrPipe);
    if (result != 0) {
        ::close(stdoutPipe[0]);
        ::close(stdoutPipe[1]);
        return failedStart("start: cannot make a pipe: " + std::string(std::strerror(-result)));
    }
    auto run = std::make_unique<ChildRun>();
    run->stopFd = moveAboveStandardStreams(::eventfd(0, EFD_CLOEXEC));
    const int stopFdError = run->stopFd < 0 ? errno : 0;

    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int spawnError;
    {
        SpawnSetup setup(stdoutPipe[1], stderrPipe[1], options);
        spawnError = run->stopFd < 0 ? stopFdError
                                     : ::posix_spawnp(&pid, program.c_str(), &setup.actions,
                                                      &setup.attributes, argv.data(), environ);
    }
    ::close(stdoutPipe[1]);
    ::close(stderrPipe[1]);
    if (spawnError != 0) {
        ::close(stdoutPipe[0]);
        ::close(stderrPipe[0]);
        return failedStart(startError(program, spawnError));
    }

    // The child is ours and not reaped yet, so its pid cannot have been
    // reused between the spawn and this call.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(stdoutPipe[0]);
        ::close(stderrPipe[0]);
        return failedStart("start \"" + program + "\": no process handle: " + std::strerror(error));
    }
    run->child = std::make_shared<ChildProcess>(pid, pidfd);
    run->commandLine = commandLine;
    run->finish = std::move(finish);

    int pending[2] = {stdoutPipe[0], stderrPipe[0]};
    try {
        for (int& fd : pending) {
            const int owned = fd;
            run->readers.emplace_back([owned, stopFd = run->stopFd, reports = run->reports] {
                readAndPrint(owned, stopFd,
                             [&reports](std::error_code end) { reports->report(end); });
            });
            fd = -1;  // the reader owns it now
        }
    } catch (const std::system_error& failure) {
        for (int& fd : pending) closeIfOpen(fd);
        run->child->sendSignal(SIGKILL);
        const std::string error = "start \"" + program + "\": no reader task: " + failure.what();
        Error(error);
        // A failed start runs no finish callback: the caller gets no handle
        // and never learns of this child.
        run->finish = nullptr;
        run->reports->report(std::make_error_code(std::errc::resource_unavailable_try_again));
        superviseChild(*run);
        return {nullptr, error};
    }

    ChildHandle child = run->child;
    if (!background) {
        superviseChild(*run);
        return {child, {}};
    }
    std::shared_ptr<ChildRun> shared = std::move(run);
    try {
        std::thread([shared] { superviseChild(*shared); }).detach();
    } catch (const std::system_error& failure) {
        // Watching it here would hold the caller (and whatever lock it
        // holds) for the child's whole life: the child goes instead.
        child->sendSignal(SIGKILL);
        const std::string error = "start \"" + program + "\": no waiter task: " + failure.what();
        Error(error);
        shared->finish = nullptr;
        superviseChild(*shared);
        return {nullptr, error};
    }
    return {child, {}};
}

}  // namespace brevalt
