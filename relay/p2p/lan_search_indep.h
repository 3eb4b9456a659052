// LanSearchIndep: an application's search for cameras on the local network
// without the P2P service. It runs a stand-alone LAN search (its own looper
// thread and socket) and tells the application's OnLanSearchListener of
// every camera found, with its id and address, once, when the search ends,
// followed by onSearchFinish(). A search lasts 3 s unless told otherwise.
//
// Usage:
//   LanSearchIndep* search = LanSearchIndep::Create(listener);  // not owned
//   search->start();          // 0 started, 1 already running
//   ... listener->onSearched(gid, ip) ..., listener->onSearchFinish()
//   search->release();        // or delete search
//
// Any thread may call start, stop and release, the listener's callbacks
// included. Callbacks arrive on the search's own thread, never after
// release() has returned (unless release() was called from a callback); the
// application keeps its listener alive until then.
#pragma once

#include <mutex>

#include "relay/foundation/strong_pointer.h"
#include "relay/net/lan_search.h"
#include "relay/p2p/tevo_listeners.h"

namespace mirado {
class LanSearchIndepHandler;
}

// Passes the stand-alone search's reports on to the application: the table
// at the end (onSearched, with the device's address) and the finish; a
// device's first sighting (onSearched2) is not passed on.
class OtherSearchIndepListener : public mirado::LanSearchListener {
  public:
    explicit OtherSearchIndepListener(OnLanSearchListener* listener) : listener_(listener) {}
    void onSearched(const char* gid, const mirado::sp<mirado::LanDevice>& device) override;
    void onSearched2(const char* gid, const mirado::sp<mirado::LanDevice>& device) override;
    void onSearchFinish() override;

  private:
    OnLanSearchListener* const listener_;  // not owned; may be none
};

class LanSearchIndep {
  public:
    // The object with its search handler, whose looper thread is running.
    static LanSearchIndep* Create(OnLanSearchListener* listener);
    ~LanSearchIndep();  // release()
    LanSearchIndep(const LanSearchIndep&) = delete;
    LanSearchIndep& operator=(const LanSearchIndep&) = delete;

    // start(0, 0): a search of 3 s.
    int start();
    // A search of durationMs (3 s when not from 1 to 3,600,000); intervalMs
    // is kept, not used. 0 started, 1 a search is running, -1 the handler is
    // shutting down or was released.
    int start(int durationMs, int intervalMs);
    // Ends the running search without reports. 0, or -1 as above.
    int stop();
    // Ends the search and its thread and drops the handler; a second call
    // does nothing.
    void release();

  private:
    LanSearchIndep() = default;
    mirado::sp<mirado::LanSearchIndepHandler> handler();

    std::mutex mutex_;  // guards handler_
    mirado::sp<mirado::LanSearchIndepHandler> handler_;
};
