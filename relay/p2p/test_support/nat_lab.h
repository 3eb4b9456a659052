// Test helper: a small internet of the test's own (nat_lab.sh builds it):
// a WAN namespace for the servers, the relay and the camera each behind a
// NAT namespace of their own that masquerades (or both behind the relay's),
// and a stranger on the WAN. The constructing thread moves into the
// relay's namespace, so the threads and child processes it starts
// afterwards live there; the destructor moves it back and removes every
// namespace. Needs root (ip netns, nft). One thread uses an instance.
#pragma once

#include <string>
#include <vector>

namespace mirado {

class NatLab {
  public:
    enum class Camera {
        OwnNat,                // behind its own NAT
        SameNat,               // behind the relay's NAT, on its LAN
        OwnNatPerDestination,  // behind its own NAT, a new port per destination
    };
    static constexpr const char* kServer = "198.51.100.1";
    static constexpr const char* kRelayPublic = "198.51.100.2";
    static constexpr const char* kCameraPublic = "198.51.100.3";
    static constexpr const char* kStranger = "198.51.100.66";
    static constexpr const char* kRelay = "10.10.1.2";

    // UDP mappings of both NATs lapse after conntrackTimeoutS quiet seconds.
    NatLab(Camera camera, int conntrackTimeoutS);
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool ok() const { return ok_; }
    // The camera's address on its LAN.
    std::string cameraAddress() const;
    // The command prefix that runs a program in the WAN, the camera's, the
    // stranger's or the relay NAT's namespace.
    std::vector<std::string> inWan() const { return {"ip", "netns", "exec", ns("W")}; }
    std::vector<std::string> inCamera() const { return {"ip", "netns", "exec", ns("C")}; }
    std::vector<std::string> inStranger() const { return {"ip", "netns", "exec", ns("X")}; }
    std::vector<std::string> inRelayNat() const { return {"ip", "netns", "exec", ns("NR")}; }
    // Runs a shell command line in the given prefix's namespace; its
    // standard output.
    static std::string run(const std::vector<std::string>& prefix, const std::string& command);

  private:
    std::string ns(const char* name) const { return std::string("brv") + name + suffix_; }

    Camera camera_;
    std::string suffix_;
    int originalNs_ = -1;
    bool ok_ = false;
};

}  // namespace mirado
