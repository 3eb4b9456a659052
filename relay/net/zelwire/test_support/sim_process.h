// Test helper: runs one of the simulators of sim/ as a child process and
// talks to its line-based control channel. Used by the client tests only.
// One thread uses an instance; the child is ended (SIGTERM, then SIGKILL
// if it does not go) by stop() or when the instance goes.
#pragma once

#include <string>
#include <vector>

#include "common/test_support/child_program.h"

namespace mirado {

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts python3 sim/<script> with args and waits (up to 10 s) until
    // its control channel on controlHost:controlPort answers. False when it
    // does not come up.
    bool start(const std::string& script, const std::vector<std::string>& args,
               const std::string& controlHost, int controlPort);
    void stop();
    // Later starts run the simulator under this command prefix (for one in
    // another network namespace: "ip netns exec NAME").
    void runUnder(const std::vector<std::string>& prefix) { prefix_ = prefix; }

    // Sends one control line; returns the answer line without its newline,
    // or "" when the channel fails.
    std::string command(const std::string& line);
    // The answer split at blanks.
    std::vector<std::string> words(const std::string& line);
    // The simulator's numbers after the leading count ("times", "conntimes").
    std::vector<double> times(const std::string& line);

  private:
    brevalt::ChildProgram child_;
    std::string host_;
    int port_ = 0;
    std::vector<std::string> prefix_;
};

}  // namespace mirado
