// Test helper: runs sim/camera.py as a whole camera (TCP and reliable-UDP
// sessions, login, stream) and talks to its control channel. Every line the
// camera logs is collected, so a test can wait for one or count them. The
// ports default to free ones, read back from the camera's "ready" line.
// One test thread uses an instance; the camera ends with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevalt {
class ChildProgram;
}

namespace mirado {

class CameraSim {
  public:
    CameraSim();
    ~CameraSim();
    CameraSim(const CameraSim&) = delete;
    CameraSim& operator=(const CameraSim&) = delete;

    // Starts the camera with the fixture media and args (which may name
    // ports, the id, the login mode, ...). False when it does not come up.
    bool start(const std::vector<std::string>& args);
    void stop();
    // Later starts run the camera under this command prefix (for one in
    // another network namespace: "ip netns exec NAME"); its control
    // channel is then out of reach, its log lines are not.
    void runUnder(const std::vector<std::string>& prefix) { prefix_ = prefix; }

    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }
    // One control command; its answer line, "" when the channel fails.
    std::string command(const std::string& line);

    std::vector<std::string> lines() const;
    // The number of logged lines that begin with prefix.
    size_t count(const std::string& prefix) const;
    // Waits up to timeoutMs (real time) until count(prefix) >= n.
    bool waitFor(const std::string& prefix, size_t n = 1, int timeoutMs = 10000) const;

  private:
    std::unique_ptr<brevalt::ChildProgram> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    uint16_t controlPort_ = 0;
    std::vector<std::string> prefix_;
};

}  // namespace mirado
