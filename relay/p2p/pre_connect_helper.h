// PreConnectHelper: runs the background pre-connections of devices that are
// online at their P2P server and not in the LAN, so a data channel finds a
// path ready. This is the service's seam for it: created by the service at
// initialisation, started and stopped with the service, and handed every
// device that turns online or is found in the LAN (doTask). As it stands it
// only attaches the LAN record of a device in the LAN and starts nothing.
//
// Threads: every operation on the network thread. The service outlives it.
#pragma once

#include "relay/foundation/ref_base.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {

class TevoService;

class PreConnectHelper : public RefBase {
  public:
    explicit PreConnectHelper(TevoService* service) : service_(service) {}

    int start() { return 0; }
    int stop() { return 0; }
    // The start rule for one device, with a fresh id of the service. A
    // device in the LAN gets its LAN record attached. Returns 0.
    int doTask(const sp<TevoDevice>& device, int id, int unused);

  protected:
    ~PreConnectHelper() override = default;

  private:
    TevoService* const service_;
};

}  // namespace mirado
