// PreConnectHoleKeeper: keeps the pre-connected UDP paths of idle devices
// open. Every 8 s it looks at every device that has a UDP pre-connect
// result and no data channel: silent for 10 s, it gets a probe over its
// path, whose answers are read 2 s later; silent for more than 30 s, its
// path is dropped, so a new pre-connection may start.
//
// Only probe answers from the camera's own endpoint count as signs of life.
// A read takes every datagram waiting (up to a bound) while no data channel
// uses the path; once one does, the keeper leaves the socket to it.
//
// Threads: network thread only (its runs are delayed tasks there and take
// the service mutex for their whole length). The service outlives it.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/string8.h"
#include "relay/net/connection1.h"
#include "relay/net/task_scheduler.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {

class TevoService;

class PreConnectHoleKeeper : public RefBase {
  public:
    static constexpr int64_t kFirstScanUs = 12000000;
    static constexpr int64_t kScanPeriodUs = 8000000;
    static constexpr int64_t kReadDelayUs = 2000000;
    static constexpr int64_t kProbeSilenceUs = 10000000;
    static constexpr int64_t kDropSilenceUs = 30000000;
    // Datagrams one read takes from one path at most.
    static constexpr int kMaxDrain = 32;

    explicit PreConnectHoleKeeper(TevoService* service) : service_(service) {}

    // 1 when already running; else the first run in 12 s, 0.
    int start();
    int stop();
    // 0 stopped, 1 a scan is due, 2 a read is due.
    int state() const { return state_.load(); }
    // Runs so far (for tests and diagnostics).
    int runs() const { return runs_.load(); }
    void nextTask(long long delayUs, int state);
    void sendPunchPacket(sp<Connection1>& socket, const char* unused, const char* address,
                         uint16_t port);
    void recvPunchPacket(sp<TevoDevice>& device, long long nowUs);

  protected:
    ~PreConnectHoleKeeper() override;

  private:
    static void keepHolePunchingHandler(void* self);
    void run();
    void scan(long long nowUs);

    DefaultKeyedVector<String8, sp<TevoDevice>> probed_;
    TevoService* const service_;
    TaskToken timer_ = 0;
    std::atomic<int> state_{0};  // read by tests from their own thread
    std::atomic<int> runs_{0};
};

}  // namespace mirado
