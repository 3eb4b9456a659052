/*
 * Runs a child process behind a pipe and collects its output and exit status. Start spawns the
 * program and keeps the read end; ReadLine cuts the bytes into lines through pending_, and WaitFor
 * and RunAndCapture build on it. Wait stores the status when it reaps the child, after which
 * Signal does nothing. The destructor kills and reaps a child nobody has waited for.
 */
#include "relay/net/sct/test_support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace sct_test {

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exited_) {
        Signal(SIGKILL);
        Wait(2000);
    }
    if (out_ >= 0) close(out_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, bool mergeStderr) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copies on 1 and 2 lose that
    // flag, so only they pass through.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never report end of file after the
    // child has gone.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            // At end of file, text left without a line feed still counts as a line; the next call
            // then returns false.
            if (!pending_.empty()) {
                *line = pending_;
                pending_.clear();
                return true;
            }
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool ChildProcess::WaitFor(const std::string& text, int timeoutMs, std::string* line) {
    // One deadline covers all the lines read. Lines that don't match are consumed, so later calls
    // can't see them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string l;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !ReadLine(&l, static_cast<int>(left))) return false;
        if (l.find(text) != std::string::npos) {
            if (line) *line = l;
            return true;
        }
    }
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once the child is reaped the system may reuse its pid, so exited_ keeps Signal from
            // hitting another process.
            exited_ = true;
            // Death by signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exited_ = true;
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string RunAndCapture(const std::vector<std::string>& argv, int* exitStatus) {
    ChildProcess child;
    std::string all;
    if (!child.Start(argv)) {
        if (exitStatus) *exitStatus = -1;
        return all;
    }
    // The 60 s limit is for each line, not for the whole run. A last line without a line feed
    // gains one here.
    std::string line;
    while (child.ReadLine(&line, 60000)) all += line + "\n";
    int status = child.Wait(10000);
    if (exitStatus) *exitStatus = status;
    return all;
}

}  // namespace sct_test
