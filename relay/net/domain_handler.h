// DomainHandler: the DNS resolver's fall-back to the platform's blocking
// look-up, on a looper thread of its own ("DomainHandler"), so the network
// thread never blocks. Jobs wait in a table ordered by their key and are
// looked up one at a time, lowest key first; each job's result (0 with the
// address in the task, or -1) comes back as the task's completion on the
// environment's loop.
//
// start(), stop(), doDNS() and cancelDoDns() may be called from any thread.
// After stop() no queued job runs and no result is posted; a look-up already
// running finishes on the looper's thread. The looper runs until the handler
// is destroyed.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>

#include "relay/foundation/a_handler_reflector.h"
#include "relay/foundation/a_looper.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/ref_base.h"
#include "relay/net/domain_task.h"
#include "relay/net/usage_environment.h"

namespace mirado {

// The blocking IPv4 look-up; replaceable so tests need no outside resolver.
using SystemLookup = bool (*)(const char* host, in_addr* address);

class DomainHandler : public RefBase {
  public:
    explicit DomainHandler(const sp<MyUsageEnvironment>& env, SystemLookup lookup = nullptr);
    DomainHandler(const DomainHandler&) = delete;
    DomainHandler& operator=(const DomainHandler&) = delete;

    // Starts the looper (once). Returns 0, or -1 when its thread cannot be made.
    int start();
    void stop();
    // Files task under its key (replacing a job with that key) and asks the
    // looper to take the next job. Returns 0, or -1 when not started.
    int doDNS(const sp<DomainTask>& task);
    // Drops the job filed under the task's key, if any.
    void cancelDoDns(const sp<DomainTask>& task);

    // The looper's thread only (through the reflector).
    void onMessageReceived(const sp<AMessage>& msg);

  protected:
    ~DomainHandler() override;

  private:
    enum : uint32_t { kWhatLookUp = 1 };

    void postLookUp();

    std::mutex mutex_;  // guards jobs_ and started_
    KeyedVector<uint16_t, sp<DomainTask>> jobs_;
    sp<AHandlerReflector<DomainHandler>> reflector_;
    sp<ALooper> looper_;
    bool started_ = false;
    const sp<MyUsageEnvironment> env_;
    const SystemLookup lookup_;
};

}  // namespace mirado
