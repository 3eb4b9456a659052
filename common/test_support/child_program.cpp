/*
 * Runs a program through posix_spawnp and follows it by two handles: its process id and the read
 * end of its output pipe. Reading and reaping are separate: readLine() gathers pipe bytes in
 * pending_ and cuts lines from them, while wait(), stop() and release() collect the exit status
 * and set reaped_. running() guards each signal, because the id of a reaped program may belong to
 * another process. A caller starts the program, reads or closes its output, then waits or stops;
 * runCommand() does that sequence for one command.
 */
#include "common/test_support/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/test_support/wait_until.h"

extern char** environ;

namespace brevalt {

namespace {

// This process's environment with the changes applied, as "K=V" strings.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    // Keyed by name, so a change replaces the inherited entry, and the last of several changes to
    // one name wins.
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        all[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& change : changes) {
        const auto equals = change.find('=');
        const std::string name = change.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : change.substr(equals + 1);
        // A change without "=" has an empty value too, so "K" and "K=" both remove K, while
        // "K=a=b" sets K to "a=b".
        if (value.empty()) {
            all.erase(name);
        } else {
            all[name] = value;
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : all) out.push_back(name + "=" + value);
    return out;
}

// The pointers borrow the strings' own buffers, so strings must stay alive and unchanged until
// posix_spawnp returns. The null at the end terminates the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int codeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    start(argv, options);
}

ChildProgram::ChildProgram(const std::vector<std::string>& argv,
                           const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& outputFile) {
    ChildOptions options;
    options.environment = environment;
    options.in(workingDirectory).outputTo(outputFile);
    start(argv, options);
}

ChildProgram::ChildProgram(ChildProgram&& other) noexcept {
    *this = std::move(other);
}

ChildProgram& ChildProgram::operator=(ChildProgram&& other) noexcept {
    if (this != &other) {
        // Kills and reaps a program this object still holds before its id is overwritten and lost.
        release();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        output_ = other.output_;
        pending_ = std::move(other.pending_);
        // Without these resets the destructor of other would kill the program and close the pipe
        // that now belong here.
        other.pid_ = -1;
        other.output_ = -1;
    }
    return *this;
}

ChildProgram::~ChildProgram() {
    release();
}

void ChildProgram::release() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    closeOutput();
}

bool ChildProgram::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (pid_ > 0 || argv.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (options.outputFile.empty()) {
        // Close-on-exec keeps the original ends out of the child; the dup2 copies on its standard
        // descriptors stay open across the exec.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (options.mergeStderr) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        }
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (!options.workingDirectory.empty()) {
        // File actions run in the order they were added, so a relative outputFile is opened in
        // this process's folder, not in workingDirectory.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(options.environment);
    auto argp = pointers(args);
    auto envp = pointers(env);
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its write end, or read() would never report the end of the output.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    output_ = pipeFds[0];
    if (rc != 0) {
        // A failed spawn leaves the id unspecified; -1 keeps running() false.
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProgram::readLine(std::string* line, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are served first, even when no time is left. One read may bring several:
        // "a\nb\nc" gives "a" now, "b" on the next call, and "c" waits for its line feed.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            *line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || output_ < 0) return false;
        pollfd ready{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // anew. An unfinished line stays in pending_ for a later call.
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        // At the end of the output or on a read error the unfinished tail goes out as the last
        // line; the next call then finds no descriptor and returns false.
        if (n <= 0) {
            ::close(output_);
            output_ = -1;
            if (pending_.empty()) return false;
            *line = std::move(pending_);
            pending_.clear();
            return true;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ChildProgram::waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                               std::string* line) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string next;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // One deadline covers all lines, so steady output without the text cannot prolong the
        // wait. Lines passed over are consumed.
        if (left.count() <= 0 || !readLine(&next, left)) return false;
        if (next.find(text) != std::string::npos) {
            if (line != nullptr) *line = next;
            return true;
        }
    }
}

void ChildProgram::closeOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    pending_.clear();
}

void ChildProgram::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

int ChildProgram::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        int status = 0;
        const bool ended =
            waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) return -1;
        // The system hands out an exit status once, so it is kept for repeated calls.
        reaped_ = true;
        status_ = codeOf(status);
    }
    return status_;
}

int ChildProgram::stop(int sig, std::chrono::milliseconds timeout) {
    signal(sig);
    const int code = wait(timeout);
    // The status of this forced end is kept for a later wait(), while this call still returns the
    // -1 of the wait that ran out.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = codeOf(status);
    }
    return code;
}

ChildProgram startChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildProgram child;
    child.start(argv, options);
    return child;
}

std::string runShell(const std::string& commandLine, int* exitStatus,
                     std::chrono::milliseconds timeout) {
    return runCommand({"sh", "-c", commandLine}, exitStatus, timeout);
}

std::string runCommand(const std::vector<std::string>& argv, int* exitStatus,
                       std::chrono::milliseconds timeout) {
    ChildProgram child;
    std::string all;
    int code = -1;
    if (child.start(argv)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string line;
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (child.readLine(&line, left)) {
                // Puts back the line feed readLine() removed, also after a last line that had
                // none: "a\nb" comes back as "a\nb\n".
                all += line + "\n";
            } else {
                ended = true;
            }
        }
        // Its output ended: the program ends too, unless it closed it early.
        code = child.wait(ended ? std::chrono::seconds(10) : std::chrono::seconds(0));
        if (child.running()) code = child.stop(SIGKILL, std::chrono::seconds(10));
    }
    if (exitStatus != nullptr) *exitStatus = code;
    return all;
}

}  // namespace brevalt
