// SearchHandler: the service's discovery of cameras on the local network.
// While started it broadcasts a search request every 2 s (UDP, port 1500, to
// 255.255.255.255 and 192.168.99.255 unless BREVALT_LAN_SEARCH_ADDRS and
// BREVALT_LAN_SEARCH_PORT say otherwise) and keeps a table of the cameras
// that answered, keyed by device id, with the address they answered from and
// their UDP and TCP ports. A camera silent for 31 s leaves the table (at most
// one per pass, none in the first seconds of the search); the owner is told
// when a device joins and when one leaves. The table holds at most 256
// devices; replies from further ones are ignored.
//
// Threads: start(), stop() and the search itself run on the network thread
// (the loop of the owner's environment); inLan(), removeInList(),
// resetLanDev(), popDevices() and setListener() may run on any thread (the
// table has its own lock). The owner is called on the network thread, after
// the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection1.h"
#include "relay/net/device_records.h"
#include "relay/net/i_parser.h"
#include "relay/net/usage_environment.h"

namespace mirado {

// What the search needs of the service that owns it.
class LanSearchOwner {
  public:
    virtual ~LanSearchOwner() = default;
    virtual sp<MyUsageEnvironment> getEnv() = 0;
    // A fresh id for the search's socket.
    virtual uint32_t newId() = 0;
    virtual void inLanDevState(const char* deviceId) = 0;
    virtual void removeLanDevState(const char* deviceId) = 0;
};

// Listener of the table's contents (also the stand-alone search's).
class LanSearchListener : public RefBase {
  public:
    virtual void onSearched(const char* gid, const sp<LanDevice>& device) {
        (void)gid;
        (void)device;
    }
    virtual void onSearched2(const char* gid, const sp<LanDevice>& device) {
        (void)gid;
        (void)device;
    }
    virtual void onSearchFinish() = 0;
};

class SearchHandler : public RefBase, public IParser {
  public:
    static constexpr size_t kMaxLanDevices = 256;

    explicit SearchHandler(LanSearchOwner* owner);

    // 1 when already started; -2 when the socket cannot be opened; else 0,
    // and the first pass runs as soon as the loop takes it.
    int start();
    // Closes the socket, clears the table and ends the passes.
    void stop();
    bool isStarted();

    // Restarts the search with an empty table. -1 without a socket, else 0.
    int searchInLan(int unused = 0);
    // One pass: sends the request for deviceId (null: every device) and ages
    // the table. -2 without a socket.
    int doSearch(const char* deviceId);
    // The 36-byte request for deviceId: 36, or -1 when out is too small.
    static int packetp(uint8_t* out, size_t outLen, const char* deviceId);

    // False when not started; else whether the table holds deviceId, and
    // the entry in *device when it does.
    bool inLan(const char* deviceId, sp<LanDevice>* device);
    // Ids shorter than 2 characters are ignored.
    void removeInList(const char* deviceId);
    void resetLanDev();
    void popDevices(const sp<LanSearchListener>& listener);
    void setListener(const sp<LanSearchListener>& listener);
    int getSearchedLeftTime() const { return searchedLeftTimeUs_; }
    int64_t getLastSearchTime() const { return lastSearchTimeUs_; }

    size_t deviceCount();
    uint16_t getLocalPort();

  protected:
    ~SearchHandler() override;
    int onParse(uint8_t*, uint32_t) override { return 0; }
    int handling(uint32_t*, uint32_t*) override { return 0; }

  private:
    int openConnectionTask();
    void parse(const char* address, const uint8_t* datagram, size_t length);
    void scheduleNextPass(int64_t delayUs, uint64_t chain);
    // One pass of the chain numbered `chain`; a chain that stop() ended does nothing.
    static void onSearchTaskHandler(void* clientData, uint64_t chain);
    static void incomingDataHandler(void* clientData, int mask);
    static int nowSeconds();

    LanSearchOwner* owner_;
    sp<MyUsageEnvironment> env_;
    std::mutex mutex_;
    std::map<std::string, sp<LanDevice>> table_;
    sp<Connection1> socket_;
    sp<LanSearchListener> listener_;
    std::vector<std::string> destinations_;
    uint16_t port_;
    int searchedLeftTimeUs_ = 0;
    int64_t lastSearchTimeUs_ = 0;
    TaskToken searchToken_ = 0;
    bool searching_ = false;
    // Numbers the chains of passes: stop() ends the current one, so a pass it could not
    // take back (the first, posted) cannot start a second chain beside a new start's.
    uint64_t chain_ = 0;
    int firstSearchTime_ = 0;
    bool firstPassDone_ = false;
    bool started_ = false;
    bool tableFullLogged_ = false;  // guarded by mutex_
};

}  // namespace mirado
