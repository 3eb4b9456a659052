// TevoDevice: the P2P service's record of one camera: its identifier, what
// the LAN search and the P2P network have learnt about it, its state and
// search flow, the result of its pre-connection, and values the data
// channels keep there between connections. The service makes one per
// identifier and keeps it for its whole life; data channels, the
// pre-connection and the hole keeper hold strong references to it.
//
// Threads: the record is shared by the network thread, the data channels'
// loopers and the server clients' threads (through the service).
// - state, search flow and pre-connect result: the CALLER HOLDS THE SERVICE
//   MUTEX (TevoService::lock()) for every write and for reads that decide
//   on a write; the state and flow themselves are atomic, so a lone read
//   needs no lock.
// - client count, last contact time, selected forward type and the
//   encryption values are atomic: any thread.
// - everything else (LAN record, server records, UPnP, push server,
//   location time, function list, encryption configuration, forward tables)
//   is guarded by the record's own lock: any thread.
// Nothing here fails; absence is reported by a false result or a cleared
// have-flag, bad arguments are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection1.h"
#include "relay/net/device_records.h"
#include "relay/p2p/p2p_types.h"

namespace mirado {

// The push server a location answer may name for a device.
struct tagPushSvrInfo {
    char address[32] = {};
    uint16_t port = 0;
};

// A forwarding server reached over the reliable UDP transport, from the P2P
// server's forward push (the P2P-server handler's 136-byte record).
struct tagFwdUdtInfo {
    char address[128] = {};  // terminated
    int port = 0;
    int value = 0;
};
static_assert(sizeof(tagFwdUdtInfo) == 136);

class TevoDevice : public RefBase {
  public:
    static constexpr size_t kMaxIdLength = 32;
    static constexpr size_t kAddressSize = 128;
    static constexpr size_t kFunListSize = 1024;

    // Null for a null or empty identifier; otherwise a record with the
    // defaults (the identifier cut to 32 characters).
    static sp<TevoDevice> Create(const char* id);

    const char* getGid() const { return id_; }
    // True for the identifier "0": a camera reached at a direct address,
    // whose state the service never changes or reports.
    bool isIPMode() const;

    // State and search flow (service mutex held for writes).
    // A negative state counts one more negative state, a positive one resets
    // the count, 0 leaves it.
    void setDevState(int state);
    int getDevState() const { return state_.load(); }
    int getNegativeStateCount() const { return negativeStates_; }
    SearchFlow getCurrentFlow() const { return static_cast<SearchFlow>(currentFlow_.load()); }
    SearchFlow getPreviousFlow() const { return static_cast<SearchFlow>(previousFlow_.load()); }
    // The current flow becomes the previous one, next the current one.
    void setNextFlow(SearchFlow next);
    ConnErrCode getErrCode() const { return static_cast<ConnErrCode>(errCode_.load()); }
    void setErrCode(ConnErrCode code) { errCode_.store(code); }
    // Not "0", previous flow 4 or less and current flow below 5.
    bool diffFlow() const;
    // State -2 and a negative-state count of 2 or a multiple of 3.
    bool reconnLBS() const;
    void incPauseTimes() { ++pauseCount_; }
    void setPauseTimesNone() { pauseCount_.store(0); }
    bool needRestart() const { return pauseCount_.load() >= pauseLimit_; }
    void setPriorityLBS(bool on) { priorityLbs_.store(on); }
    bool getPriorityLBS() const { return priorityLbs_.load(); }
    void setHaveLbs(bool have) { haveLocation_.store(have); }
    bool haveLbs() const { return haveLocation_.load(); }

    // LAN (the LAN search's record of the camera).
    void setLanDevice(bool inLan, const sp<LanDevice>& record);
    // Clears the in-LAN flag only.
    void resetLanDevice();
    void getLanDevice(bool* inLan, sp<LanDevice>* record);
    // -1 without the in-LAN flag or a record; else 0 with the address (at
    // most size bytes, terminated) and the UDP port for mode 2, the TCP port
    // for any other mode.
    int getLanDeviceAddr(ConnectMode mode, char* address, unsigned long size, uint16_t& port);

    // Pre-connect result (service mutex held).
    void setUDPPreConnectRs(const sp<Connection1>& socket, ConnectMode mode, const char* address,
                            uint16_t port);
    void setTCPPreConnectRs(ConnectMode mode, const char* address, uint16_t port);
    // Mode 8, 64 or 128 with a socket: hands out socket, mode, address (at
    // most size bytes, terminated) and port; true. Else false, nothing out.
    bool haveUDPPreConnectRs(sp<Connection1>* socket, ConnectMode& mode, char* address, int size,
                             uint16_t& port);
    bool haveUDPPreConnectRs2() const;
    // Mode 16 with a port: mode, address and port; true. Else false.
    bool haveTCPPreConnectRs(ConnectMode& mode, char* address, int size, uint16_t& port);
    // Hands out the stored socket whatever the mode; true when there is one.
    bool haveUDPPreConnection(sp<Connection1>* socket);
    bool haveUDPConnection() const { return preConnectSocket_ != nullptr; }
    ConnectMode getPreConnectMode() const { return preConnectMode_; }
    // Mode 0; the socket stays.
    void resetUDPConn() { preConnectMode_ = CONNECT_MODE_NONE; }
    // Mode 0 and the socket dropped.
    void clearPreConnection();
    // Microseconds of the relay's monotonic clock (ALooper::GetNowUs).
    void setLastConnectedTime(long long us) { lastContactUs_.store(us); }
    long long getLastConnectedTime() const { return lastContactUs_.load(); }
    void setUnableConnMode(ConnectMode mode) { disabledModes_.fetch_or(mode); }
    void setEnableConnMode(ConnectMode mode) { disabledModes_.fetch_and(~static_cast<int>(mode)); }
    bool enableConnMode(ConnectMode mode) const { return (disabledModes_.load() & mode) == 0; }
    void clearConnmode() { disabledModes_.store(0); }

    // Data channels using the device.
    void incClient() { ++clients_; }
    void decClient() { --clients_; }
    int getClientCount() const { return clients_.load(); }

    // Values kept for the data channels.
    void setSelFwdConnType(bool forward) { selectedForward_.store(forward); }
    bool getSelFwdConnType() const { return selectedForward_.load(); }
    void setDevEncType(bool encrypted) { encrypted_.store(encrypted); }
    bool getIsDevEncType() const { return encrypted_.load(); }
    // Types 0, 1 and 2; others change nothing.
    void setDevEncType(int type);
    int getDevEncType() const { return encType_.load(); }
    // Stored when index1 and index2 are 0 to 14, value 3 to 6 and type 1 to
    // 3; otherwise the first failed check is logged and nothing is stored.
    void setEncCfg(int index1, int index2, int value, int type);
    void getEncCfg(int& index1, int& index2, int& value, int& type);
    // All four values 0 (what an encrypted device's login leaves).
    void clearEncCfg();
    // False for a null address or without a UPnP port.
    bool getUpnpInfo(char* address, int& port);
    // Null address or negative port: nothing.
    void setUpnpInfo(const char* address, int port);
    void setDevLbsTime(int time);
    // -1 without a value; else the value plus the seconds since it was set.
    int getDevLbsTime();
    void getPushSvrInfo(tagPushSvrInfo& out);
    void addPushServerInfo(const tagPushSvrInfo& info);
    void setNonPushServerInfo();
    void setDevFunList(const char* text);
    // True when the text is not empty and out is not null (out: 1024 bytes).
    bool getDevFunList(char* out);

    // Server records: P2P server, connection, forward server.
    void setZelSvrInfo(bool have, const sp<ZelSvrInfo>& record);
    void getZelSvrInfo(bool* have, sp<ZelSvrInfo>* record);
    bool haveZelSvrInfo();
    void setNonZelSvrInfo();
    void setDevConnInfo(bool have, const sp<DevConnInfo>& record);
    void getDevConnInfo(bool* have, sp<DevConnInfo>* record);
    bool haveDevConnInfo();
    void setNonDevConnInfo();
    void setFwdSvrInfo(bool have, const sp<DevConnInfo>& record);
    void getFwdSvrInfo(bool* have, sp<DevConnInfo>* record);
    bool haveFwdSvrInfo();
    void setNonFwdSvrInfo();
    // Appends to the forward-server list (have becomes the forward have-flag).
    void setFwdSvrInfoWithList(bool have, const sp<DevConnInfo>& record);
    // *have: the list was not empty; then the first record is handed out
    // and removed.
    void getFwdSvrInfoWithList(bool* have, sp<DevConnInfo>* record);
    void setFwdUdtInfo(int requestId, const tagFwdUdtInfo& info);
    bool getFwdUdtInfo(int requestId, tagFwdUdtInfo* out);

    // The 88-byte punch record (copied from the P2P server's punch answer).
    void setPunchRecord(const uint8_t* bytes, size_t length);
    void getPunchRecord(uint8_t* out88);

  protected:
    explicit TevoDevice(const char* id);
    ~TevoDevice() override = default;

  private:
    char id_[kMaxIdLength + 1] = {};

    std::atomic<int> pauseCount_{0};
    const int pauseLimit_ = 20;
    std::atomic<int> previousFlow_{SEARCH_FLOW_START};
    std::atomic<int> currentFlow_{SEARCH_FLOW_START};
    std::atomic<bool> priorityLbs_{false};
    std::atomic<bool> haveLocation_{false};
    std::atomic<int> state_{0};
    int negativeStates_ = 0;  // service mutex
    std::atomic<int> errCode_{CONN_ERR_NONE};

    // Pre-connect result: service mutex.
    sp<Connection1> preConnectSocket_;
    ConnectMode preConnectMode_ = CONNECT_MODE_NONE;
    uint16_t preConnectPort_ = 0;
    char preConnectAddress_[kAddressSize] = {};

    std::atomic<int> clients_{0};
    std::atomic<long long> lastContactUs_{0};
    std::atomic<int> disabledModes_{0};
    std::atomic<bool> selectedForward_{false};
    std::atomic<bool> encrypted_{false};
    std::atomic<int> encType_{0};

    std::mutex lock_;  // everything below
    bool inLan_ = false;
    sp<LanDevice> lanRecord_;
    bool haveZelSvr_ = false;
    sp<ZelSvrInfo> zelSvr_;
    bool haveConn_ = false;
    sp<DevConnInfo> conn_;
    bool haveFwdSvr_ = false;
    sp<DevConnInfo> fwdSvr_;
    std::vector<sp<DevConnInfo>> fwdSvrList_;
    std::map<int, tagFwdUdtInfo> fwdUdt_;
    tagPushSvrInfo push_;
    int upnpPort_ = -1;
    char upnpAddress_[kAddressSize] = {};
    bool haveLbsTime_ = false;
    int lbsTime_ = -1;
    int64_t lbsTimeStampS_ = 0;
    char funList_[kFunListSize] = {};
    int encIndex1_ = 0, encIndex2_ = 0, encValue_ = 0, encCfgType_ = 0;
    uint8_t punch_[88] = {};
};

}  // namespace mirado
