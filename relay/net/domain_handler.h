// DomainHandler: the DNS resolver's fall-back to the platform's blocking
// look-up, on a worker thread of its own ("DomainHandler"), so the network
// thread never blocks. Each job's result (0 with the address in the task, or
// -1) comes back as the task's completion on the environment's loop.
//
// start(), stop(), doDNS() and cancelDoDns() may be called from any thread.
// After stop() no queued job runs and no result is posted; a look-up already
// running finishes on its thread, which then ends.
#pragma once

#include <netinet/in.h>

#include <memory>

#include "relay/foundation/ref_base.h"
#include "relay/net/domain_task.h"
#include "relay/net/usage_environment.h"

namespace mirado {

// The blocking IPv4 look-up; replaceable so tests need no outside resolver.
using SystemLookup = bool (*)(const char* host, in_addr* address);

class DomainHandler : public RefBase {
  public:
    explicit DomainHandler(const sp<MyUsageEnvironment>& env, SystemLookup lookup = nullptr);

    // Starts the worker (once). Returns 0, or -1 when no thread can be made.
    int start();
    void stop();
    // Queues task under its key (replacing a queued job with that key).
    // Returns 0, or -1 when not started.
    int doDNS(const sp<DomainTask>& task);
    void cancelDoDns(const sp<DomainTask>& task);

  protected:
    ~DomainHandler() override;

  private:
    struct State;
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace mirado
