// A program a test starts: a simulator of sim/, a peer such as tshark, or
// one of our own programs. Its output goes either to a pipe the test reads
// line by line, or to a file. Whatever still runs when the object ends is
// killed (SIGKILL) and reaped, so a failed assertion leaves nothing behind.
// Test-only; one thread owns each ChildProgram.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brevalt {

struct ChildOptions {
    // Where the program starts; empty: this process's working folder.
    std::filesystem::path workingDirectory;
    // Changes to this process's environment: "K=V" sets K, "K=" removes it.
    std::vector<std::string> environment;
    // Standard output and error both go to this file (created or emptied).
    // Empty: standard output goes to the pipe readLine reads.
    std::filesystem::path outputFile;
    // With the pipe: standard error goes to it too (else it is inherited).
    bool mergeStderr = false;

    // Setters that chain: ChildOptions().in(folder).outputTo(folder / "log").
    ChildOptions& in(const std::filesystem::path& folder) {
        workingDirectory = folder;
        return *this;
    }
    ChildOptions& set(const std::string& entry) {
        environment.push_back(entry);
        return *this;
    }
    ChildOptions& outputTo(const std::filesystem::path& file) {
        outputFile = file;
        return *this;
    }
    ChildOptions& withStderr() {
        mergeStderr = true;
        return *this;
    }
};

class ChildProgram {
  public:
    ChildProgram() = default;
    // Starts argv as start() does; running() tells whether it worked.
    ChildProgram(const std::vector<std::string>& argv, const ChildOptions& options);
    // The same with its output in outputFile, started in workingDirectory
    // with the environment changes of ChildOptions::environment.
    ChildProgram(const std::vector<std::string>& argv,
                 const std::filesystem::path& workingDirectory,
                 const std::vector<std::string>& environment,
                 const std::filesystem::path& outputFile);
    ChildProgram(ChildProgram&& other) noexcept;
    ChildProgram& operator=(ChildProgram&& other) noexcept;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram();

    // Starts argv (argv[0] looked up on PATH), its standard input on
    // /dev/null. False when it cannot be started; one start per object.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {});

    // The next whole line of the pipe, without its line feed (a last line
    // without one counts). False at the end of the output or after timeout.
    bool readLine(std::string* line, std::chrono::milliseconds timeout);
    // Reads lines until one contains text; that line goes to *line. False at
    // the end of the output or after timeout.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                     std::string* line = nullptr);

    // Stops reading the pipe and closes it: output the program writes
    // later fails (EPIPE) instead of filling the pipe until it blocks.
    void closeOutput();

    // Sends sig unless the program has been reaped already.
    void signal(int sig);
    // Waits up to timeout for the end and reaps the program. Returns its
    // exit code, 128 + the signal that ended it, or -1 after timeout (it
    // keeps running) or when nothing was started.
    int wait(std::chrono::milliseconds timeout);
    // signal(sig), then wait(timeout); kills it when it does not end.
    int stop(int sig, std::chrono::milliseconds timeout);

    // False when it was reaped, or never started.
    bool running() const { return pid_ > 0 && !reaped_; }
    pid_t pid() const { return pid_; }

  private:
    void release();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int output_ = -1;
    std::string pending_;
};

// A ChildProgram started with start(argv, options); not running() when it
// could not be started.
ChildProgram startChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Runs argv to its end (killed after timeout) and returns its standard
// output; *exitStatus gets the code wait() gives.
std::string runCommand(const std::vector<std::string>& argv, int* exitStatus = nullptr,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same for a shell command line (sh -c), for pipes and redirections.
std::string runShell(const std::string& commandLine, int* exitStatus = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brevalt
