// Test helper: a LAN of the test's own. Two named network namespaces, the
// relay's and the camera's, joined by a veth pair on 192.168.99.0/24 (relay
// 192.168.99.1, camera 192.168.99.2), each with its loopback up. The
// constructing thread moves into the relay's namespace, so the threads and
// child processes it starts afterwards live there; the destructor ends the
// camera-side children, moves the thread back and removes both namespaces.
// Needs root (ip netns). One thread uses an instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirado {

class VethLan {
  public:
    static constexpr const char* kRelayAddress = "192.168.99.1";
    static constexpr const char* kCameraAddress = "192.168.99.2";
    static constexpr const char* kBroadcast = "192.168.99.255";

    VethLan();
    ~VethLan();
    VethLan(const VethLan&) = delete;
    VethLan& operator=(const VethLan&) = delete;

    // False when the LAN could not be made (the thread then stays where it
    // was).
    bool ok() const { return ok_; }
    // Gives the camera's side one more address of the LAN (a second camera
    // answering from it). False when that failed.
    bool addCameraAddress(const std::string& address);
    // Starts argv in the camera's namespace. Returns its pid, or -1.
    pid_t startInCamera(const std::vector<std::string>& argv);
    // Ends a child started here (SIGTERM, then waited for); pid becomes -1.
    void stop(pid_t& pid);

  private:
    std::string relayNs_;
    std::string cameraNs_;
    std::string cameraIf_;
    int originalNs_ = -1;
    bool ok_ = false;
    std::vector<pid_t> children_;
};

}  // namespace mirado
