// LanSearchIndepHandler: a LAN search of its own, apart from the P2P
// service and its network thread. On a looper thread of its own
// ("LanSearchIndepHandler") it broadcasts the LAN search request (UDP, to
// the destinations of lan_search_target.h: 255.255.255.255, 235.10.10.10 and
// 192.168.99.255, port 1500, unless the settings say otherwise), collects the
// replies into a table of devices, and when the search's time is up reports
// the table and the end to its LanSearchListener.
//
// One search: passes of one request to each destination, up to 500 ms of
// waiting for replies and reading them until 100 ms pass without one, then
// 1.1 s until the next pass, until the duration has passed (3 s unless
// told otherwise); then onSearched for every device found and
// onSearchFinish. A device seen for the first time in a search is also told
// at once, with onSearched2. A device that answers again keeps one entry,
// with the address and ports of its latest reply. These periods follow the
// relay's clock (clock.h).
//
// Threads: start(), stop() and requestExit() may be called from any thread,
// the listener's callbacks included (no lock is held while the listener
// runs). The listener is called on the handler's looper thread only. After
// stop() or a new start() nothing of the earlier search reaches the
// listener.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/foundation/a_handler_reflector.h"
#include "relay/foundation/a_looper.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/ref_base.h"
#include "relay/net/connection.h"
#include "relay/net/device_records.h"
#include "relay/net/lan_search.h"
#include "relay/net/lan_search_message.h"

namespace mirado {

class LanSearchIndepHandler : public RefBase {
  public:
    // Message codes of the looper.
    enum : uint32_t { kWhatStart = 10, kWhatSearching = 20, kWhatFinish = 30 };

    // The handler, its looper running on its own thread; reports go to
    // listener (held). Null only when the looper cannot start.
    static sp<LanSearchIndepHandler> Create(const sp<LanSearchListener>& listener);

    // Starts a search lasting durationMs (from 1 to 3,600,000; anything else
    // searches for 3 s). intervalMs (2000 when below 1) and gid (at most 32
    // characters, may be null) are kept for callers; the passes do not use
    // them. Returns 0 started, 1 a search is running, -1 after requestExit().
    int start(int durationMs, int intervalMs, const char* gid);
    // Ends the running search: it sends nothing more and reports nothing.
    // Returns 0, or -1 after requestExit().
    int stop();
    // Ends any search and, the first time, stops the looper; start() and
    // stop() then return -1.
    void requestExit();

    // The older pass, kept for callers that own a socket: sends the request
    // through connection to each destination, up to three attempts each, and
    // logs the destinations it could not reach. Returns how many it reached,
    // or -1 without a connection. Nothing in the relay calls it; the
    // connection's thread rule holds.
    int onSearching(const sp<Connection>& connection);

    // For the reflector, on the looper thread.
    void onMessageReceived(const sp<AMessage>& msg);

  protected:
    ~LanSearchIndepHandler() override;

  private:
    using Table = std::vector<std::pair<std::string, sp<LanDevice>>>;

    explicit LanSearchIndepHandler(const sp<LanSearchListener>& listener);

    // Each runs for the search of that generation only.
    void onStart(int32_t generation);
    void onSearching2(int32_t generation);
    void onFinish(int32_t generation);

    // Opens and sets up the socket and the request; false (no socket) on
    // failure. Under the mutex.
    bool openSocketLocked();
    void readReplies(int32_t generation);
    void parse(const char* address, const uint8_t* data, size_t length, int32_t generation);
    // onSearched for every device of the table while that search runs.
    void reportTable(int32_t generation);
    bool isCurrent(int32_t generation);
    void post(uint32_t what, int32_t generation, int64_t delayUs);

    std::mutex mutex_;
    std::map<std::string, sp<LanDevice>> table_;
    sp<ALooper> looper_;
    sp<AHandlerReflector<LanSearchIndepHandler>> reflector_;
    const sp<LanSearchListener> listener_;
    const std::vector<std::string> destinations_;
    const uint16_t port_;
    int64_t startTimeUs_ = 0;
    int64_t durationUs_ = 0;
    int64_t intervalUs_ = 0;
    char gid_[kLanDeviceIdSize + 1] = {};
    // The request (made once), then the area one reply is read into.
    uint8_t request_[kLanSearchRequestSize] = {};
    uint8_t receive_[128] = {};
    int socket_ = -1;  // used on the looper thread only
    // Counts searches and stops; a message carries the generation it was
    // posted for and is dropped when another one has begun since.
    int32_t generation_ = 0;
    bool running_ = false;
    bool exiting_ = false;
};

}  // namespace mirado
