// LbsSvrConn: the location-server client. It keeps the identifiers of the
// devices the service looks for, keeps one TCP connection to a location
// server on a thread of its own, sends one enciphered query per device at a
// time (again 26 s later, 41 s once the device is online) and hands every
// location answer to the service's ZelSvrInfoCallBack::callBackZelInfo, on
// the client thread and with no lock of the client held.
//
// The P2P service holds one by value and calls, from its own threads:
// setZelSvrCallBack, init, startLbsConn, addDevId, updateDevState, setLbsIp,
// getLbsState and stopLbsConn; every operation is safe to call from any
// thread except that stopLbsConn must not be called from the receiver's
// callback. Start after stop is allowed. Nothing here throws; failures are
// logged (while the print flag is set) and retried.
//
// The server table holds up to 10 addresses. init(1) fills the first two
// entries with the default address (setting BREVALT_LBS_ADDRESS; none by
// default); the last entry in use is the resolved slot that setLbsIp fills.
// Connections go to the table entries in turn (the resolved slot only once
// it is filled; empty entries are passed over), on a port from
// BREVALT_LBS_PORT_BASE (48500) to base + BREVALT_LBS_PORT_COUNT (4) - 1.
// With no usable entry the client has no server: getLbsState stays false
// and it looks again every 2 s. A failed or lost connection is retried after
// a back-off of at least 1 s, doubled after every failed connect up to 8 s; a query the socket does
// not take whole, or a record left incomplete for 20 s, drops the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "relay/net/zelwire/client_thread.h"
#include "relay/net/zelwire/client_wait.h"
#include "relay/net/zelwire/lbs_message.h"
#include "relay/net/zelwire/service_callbacks.h"
#include "relay/net/zelwire/zelwire_settings.h"

class LbsSvrConn {
  public:
    static constexpr int kMaxServers = 10;
    static constexpr size_t kAddressSize = 128;
    static constexpr int kQueryPeriodS = 26;
    static constexpr int kOnlineQueryPeriodS = 40;  // due only when more have passed
    // A record left incomplete this long means the stream is lost.
    static constexpr int kPartialLimitS = 20;

    LbsSvrConn();
    ~LbsSvrConn();
    LbsSvrConn(const LbsSvrConn&) = delete;
    LbsSvrConn& operator=(const LbsSvrConn&) = delete;

    // Type 1: the default table (two entries of the default address). Other
    // types: nothing.
    void init(LBS_TYPE type);
    void setZelSvrCallBack(ZelSvrInfoCallBack* receiver);

    // Starts the client thread when it is not running; a second call does
    // nothing. Ignores SIGPIPE for the process.
    void startLbsConn();
    // Stops the thread and waits for it (a wait ends at once), then forgets
    // the devices and the receiver. Nothing when not running.
    void stopLbsConn();

    // Queues a device for querying (once per identifier, cut at 32
    // characters). Ignored for a null id or while the client is not running.
    void addDevId(const char* id);
    // Stores the service's state for the device (1: online). Unknown: nothing.
    void updateDevState(const char* id, int state);
    // Fills the resolved slot with address; null or empty logs "lbs ip is
    // err" and changes nothing.
    void setLbsIp(const char* address);
    // True while a connection to a location server is open.
    bool getLbsState();

    // TCP connect to host:port (host numeric or a name). Returns the socket
    // (> 0) when connected, -2 when a non-blocking connect is in progress
    // (the socket is in *socketOut), -1 on failure (*socketOut -1).
    static int connToSvr(const char* host, int port, int* socketOut, bool blocking);
    // The first address of host as numeric text (at most addressSize bytes
    // with the terminator). Returns the family (AF_INET or AF_INET6) and
    // stores it in *family; -1 when there is none (nothing written).
    static int resolveIP(const char* host, char* address, size_t addressSize, int* family);

    // Sets O_NONBLOCK on fd. Returns 0, or -1 (with "fcntl(sock,GETFL)" or
    // "fcntl(sock,SETFL,opts)" on standard error).
    static int setnonblocking(int fd);

    // Whether a device in state state, last queried at lastQueryS (-1:
    // never), is due for a query at nowS.
    static bool isQueryDue(int state, int64_t lastQueryS, int64_t nowS);

  private:
    struct DeviceNode {
        std::string id;
        int state = 0;
        int64_t lastQueryS = -1;
    };
    enum class ConnectionEnd { kStopped, kLost };

    void threadMain();
    bool connectToLbs();
    ConnectionEnd serveConnection();
    // Sends the query of the first due device, if any. False when the
    // socket did not take the whole query.
    bool sendOneDueQuery(bool* sent);
    void closeServerSocket();

    std::mutex lock_;                // device list and server table
    std::list<DeviceNode> devices_;  // newest first
    std::array<std::string, kMaxServers> servers_;
    int serverCount_ = 0;
    bool resolvedSlotUsed_ = false;
    int nextIndex_ = 0;

    std::atomic<int> socket_{-1};
    std::atomic<ZelSvrInfoCallBack*> receiver_{nullptr};

    // Used by the client thread only.
    std::string currentServer_;
    bool noServerLogged_ = false;
    mirado::RetryBackoff backoff_;
    std::minstd_rand random_;
    mirado::LbsRecordParser parser_;
    std::vector<uint8_t> readBuffer_;

    const mirado::LbsSettings settings_;
    // Last: its destructor ends the thread before the members it uses go.
    mirado::ClientThread thread_{"LbsSvrConn"};
};
