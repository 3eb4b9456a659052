// A small lossy UDP relay for SCT's tests and benchmark: sits between one
// client and one server on loopback and drops, duplicates, reorders and delays
// datagrams from a seeded generator, so every run with one seed is alike.
// Start and Stop from one thread; the relay runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace sct_test {

struct ImpairOptions {
    double drop = 0;       // share of datagrams lost, each direction
    // Losses only on the way to the server, and only of data packets (first
    // bit clear): what a sender sees when its data, not its peer's answers,
    // goes missing.
    bool dropOnlyDataToServer = false;
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back by reorderDelayUs
    int delayUs = 0;       // added to every datagram
    int reorderDelayUs = 3000;
    uint64_t seed = 1;
};

struct ProxyCounts {
    uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
};

class LossyUdpProxy {
  public:
    LossyUdpProxy() = default;
    ~LossyUdpProxy();
    LossyUdpProxy(const LossyUdpProxy&) = delete;
    LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

    // Listens on 127.0.0.1 (ephemeral port) and relays to 127.0.0.1:serverPort.
    // False when a socket cannot be made.
    bool Start(uint16_t serverPort, const ImpairOptions& options);
    void Stop();
    // Port the client sends to.
    uint16_t port() const { return port_; }
    ProxyCounts counts() const;
    // CPU time the relay thread has used, in seconds.
    double cpuSeconds() const { return cpuNs_.load() / 1e9; }

  private:
    void Run();

    ImpairOptions options_;
    int clientSide_ = -1, serverSide_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
    std::atomic<int64_t> cpuNs_{0};
};

}  // namespace sct_test
