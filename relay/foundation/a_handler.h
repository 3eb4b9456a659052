// AHandler: the receiver of messages. A handler is registered with one looper
// (ALooper::registerHandler), which gives it its id; messages name that id as their
// target and are handed to onMessageReceived on the looper's thread, one at a time.
//
// id() may be read from any thread; it is 0 while the handler is not registered. A
// handler's destructor must not call into the looper roster: the roster may drop a
// handler's last reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/foundation/ref_base.h"

namespace mirado {

struct AMessage;
struct ALooperRoster;

struct AHandler : public RefBase {
    AHandler() : mID(0) {}

    int32_t id() const { return mID.load(std::memory_order_acquire); }

  protected:
    // Runs on the looper's thread with no foundation lock held.
    virtual void onMessageReceived(const sp<AMessage>& msg) = 0;

  private:
    friend struct ALooperRoster;
    void setID(int32_t id) { mID.store(id, std::memory_order_release); }

    std::atomic<int32_t> mID;

    AHandler(const AHandler&) = delete;
    AHandler& operator=(const AHandler&) = delete;
};

}  // namespace mirado
