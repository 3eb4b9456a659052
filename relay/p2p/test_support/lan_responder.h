// Test helper: the camera side of the LAN search on a loopback UDP socket,
// for tests that need devices "in the LAN" without a LAN. It answers every
// search request with one reply per device it is told to present; a device
// that is taken away falls silent (and ages out of the search's table).
// The reply bytes are written here from the message layout, not with the
// relay's own code. Any thread may call add and remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mirado {

class LanResponder {
  public:
    // Binds 127.0.0.1 on a free port; port() is 0 when that failed.
    LanResponder();
    ~LanResponder();
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

    uint16_t port() const { return port_; }
    void add(const std::string& id);
    void remove(const std::string& id);
    int requests() const { return requests_.load(); }

  private:
    void run();

    int socket_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::set<std::string> ids_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mirado
