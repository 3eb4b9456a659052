// PreConnectHoleKeeper: keeps the pre-connected UDP paths of idle devices
// open. This is the service's seam for it: created at initialisation,
// started with the service (its first run would come 12 s later) and
// stopped with it. As it stands it keeps only its state and sends nothing.
//
// Threads: every operation on the network thread. The service outlives it.
#pragma once

#include "relay/foundation/ref_base.h"

namespace mirado {

class TevoService;

class PreConnectHoleKeeper : public RefBase {
  public:
    explicit PreConnectHoleKeeper(TevoService* service) : service_(service) {}

    // 0 stopped, 1 a scan is due.
    int start() {
        state_ = 1;
        return 0;
    }
    int stop() {
        state_ = 0;
        return 0;
    }
    int state() const { return state_; }

  protected:
    ~PreConnectHoleKeeper() override = default;

  private:
    TevoService* const service_;
    int state_ = 0;
};

}  // namespace mirado
