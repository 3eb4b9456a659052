// A child program for SCT's tests (the Python peer, tshark): started with its
// standard output (and optionally error) on a pipe, read line by line with a
// time-out, stopped by signal. One thread owns each ChildProcess.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sct_test {

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is looked up on PATH. mergeStderr also pipes standard error.
    bool Start(const std::vector<std::string>& argv, bool mergeStderr = false);
    // Next whole line (without the line feed); false on end or time-out.
    bool ReadLine(std::string* line, int timeoutMs);
    // Reads lines until one contains `text`; false on end or time-out.
    bool WaitFor(const std::string& text, int timeoutMs, std::string* line = nullptr);
    void Signal(int sig);
    // Waits up to timeoutMs for the exit, then kills; the exit status, or -1.
    int Wait(int timeoutMs);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool exited_ = false;
    int status_ = -1;
};

// Runs a command to its end and returns what it wrote on standard output.
std::string RunAndCapture(const std::vector<std::string>& argv, int* exitStatus);

}  // namespace sct_test
