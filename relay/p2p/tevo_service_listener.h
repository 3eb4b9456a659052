// ITevoServiceListener: the service's notification listener that the
// client makes; it turns device notifications into calls of the
// application's DeviceStatusChangedListener (none attached: nothing).
// Called on the service's notifying thread; setListener from the
// application's thread.
#pragma once

#include <atomic>

#include "relay/p2p/tevo_listeners.h"
#include "relay/p2p/tevo_service.h"

class ITevoServiceListener : public mirado::NotifyListener {
  public:
    explicit ITevoServiceListener(DeviceStatusChangedListener* listener) : listener_(listener) {}

    bool haveListener() const { return listener_.load() != nullptr; }
    void setListener(DeviceStatusChangedListener* listener) { listener_.store(listener); }

    // 1 state, 5 function list, 7 location-server kind, 8 version, 9
    // location-server time; every other kind calls nothing.
    void notify(int what, int value1, int value2, const void* obj) override;

  private:
    std::atomic<DeviceStatusChangedListener*> listener_;
};
