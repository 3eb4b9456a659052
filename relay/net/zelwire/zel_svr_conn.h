// ZelSvrConn: the P2P-server client. For every P2P server a location answer
// named it keeps one TCP connection, on one thread of its own, and per
// device it reports the client to the device's server (every 11 s until
// acknowledged), asks for the device's status (every 4 s until one is known,
// then every 41 s), sends due forward requests (every 6 s until answered)
// and passes wake-ups on. Statuses and function texts go to the service's
// CallBackServiceInfo on the client thread, with no lock of the client held;
// forward answers wait in a table until the data channel collects them.
//
// The P2P service holds one by value. setCallBack and startZelSvrTask come
// first; addZelInfo runs on the location client's thread, the query and
// forward operations on the network thread and the data channels' threads.
// Every public operation is safe from any thread, except that
// stopZelSvrTask must not be called from a receiver callback. Nothing here
// throws: failures are logged while the print flag is set and retried.
//
// Lock order: the server lock (connections, devices, wake-ups) before the
// forward lock (forward table); never the reverse.
//
// Connections that fail, time out (21 s) or are lost are retried after a
// back-off of at least 1 s, doubled after every failed connect up to 8 s. A message the socket does
// not take whole drops the connection; so does a stream that cannot be framed or a message left
// incomplete for 20 s. A server given by host name is looked up with no lock held, so the
// callers' queries never wait for a slow name server.
//
// Wake-ups and time requests go out once the device's connection is up, and
// one that the socket did not take waits for the next connection. What waits
// is bounded: a request is dropped when it has waited 30 s (also one for a
// device that never comes), and each queue keeps its newest 64.
//
// A server that accepts and then stops answering is left: a connection on
// which forward requests wait and nothing at all has arrived for 5 s is
// recycled, and so is one on which a request falls due a third time. The
// waiting requests are not sent on the connection being left; they go out
// at once on the new one, well within the 10 s a data channel waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/net/zelwire/client_thread.h"
#include "relay/net/zelwire/client_wait.h"
#include "relay/net/zelwire/lbs_message.h"
#include "relay/net/zelwire/service_callbacks.h"
#include "relay/net/zelwire/zel_message.h"

namespace mirado {

// One forward request and, once answered, its forwarding server.
struct tagFwdRespInfo {
    uint32_t result = 0;  // 0 from a forward reply; the first word of a forward push
    char address[128] = {};
    int port = 0;
    int type = FWD_TYPE_TCP;
    char devId[64] = {};
    uint8_t answered = 0;
    int64_t created = 0;    // relay-clock seconds
    int64_t lastSent = -1;  // -1: not sent yet
    int sendCount = 0;
};

class ZelSvrConn {
  public:
    static constexpr int kReportPeriodS = 11;
    static constexpr int kFirstQueryPeriodS = 4;  // while no status is known
    static constexpr int kQueryPeriodS = 40;      // due when more have passed
    static constexpr int kForwardPeriodS = 6;
    static constexpr int kForwardRecycleCount = 3;
    // Quiet time after which a connection with waiting forward requests is
    // left.
    static constexpr int kForwardSilenceS = 5;
    static constexpr int kForwardAnswerAgeS = 60;
    static constexpr int kConnectLimitS = 21;
    // A message left incomplete this long means the stream is lost.
    static constexpr int kPartialLimitS = 20;
    // How long a wake-up or a time request waits for its connection, and
    // how many of each wait.
    static constexpr int kQueuedLifeS = 30;
    static constexpr size_t kMaxQueued = 64;

    // How a connection to a server is started: > 0 the connected socket,
    // -2 in progress (the socket in *socket), -1 failure. It may block on a
    // name look-up; the client's locks are not held while it runs.
    using ConnectRoutine = std::function<int(const char* host, int port, int* socket)>;

    ZelSvrConn();
    ~ZelSvrConn();
    ZelSvrConn(const ZelSvrConn&) = delete;
    ZelSvrConn& operator=(const ZelSvrConn&) = delete;

    void setCallBack(CallBackServiceInfo* receiver);
    // Replaces the non-blocking LbsSvrConn::connToSvr (tests stand in a
    // slow look-up). Only before startZelSvrTask.
    void setConnectRoutine(ConnectRoutine routine);
    // Starts the client thread when not running; a second call does nothing.
    void startZelSvrTask();
    // Stops the thread and waits for it (waits end at once), closes every
    // connection and forgets devices and forward requests.
    void stopZelSvrTask();

    // A location answer: the device's P2P server (connected from now on) and
    // its node. An answer with an empty address reports status 2.
    void addZelInfo(tagLbsMsgResp answer, DEV_CONTINENT continent);

    // True when the connection to the device's server (by address) is up.
    bool getDevZelsvrState(const char* id);
    // The P2P-server address (at most 128 bytes with the terminator) and
    // port of the device's first node; false for an unknown device.
    bool getDevZelInfo(const char* id, char* address, int* port);
    // The same for the station address and port.
    bool getStInfoByDevId(const char* id, char* address, int* port);
    bool getZelserverIp(const char* id, char* address);

    // Adds a forward request of type (FWD_TYPE); returns its id (1, 2, ...),
    // or -1 for a null or empty id.
    int reqFwdInfo(const char* id, int type);
    void cancelReqFwdInfo(int requestId, const char* id);
    // Copies out and removes an answered request; false when it is not
    // answered or not known.
    bool popDevFwdResp(int requestId, tagFwdRespInfo* out);
    // Queues a wake-up for the device, sent on its server's connection once
    // that is up (within 30 s, else dropped).
    void sendtoWakeUpDev(const char* id);
    // Queues a time request (empty body) for the device's server, sent once
    // on that connection once it is up (within 30 s, else dropped); the
    // server's answer is not read.
    void getDevSvrTime(const char* id);

    // Every device node on this server (address and port) reports and asks
    // for its status again at once, as after a lost connection.
    void resetDevZelState(const char* address, int port);
    // Files a request as given (answered or not) under the next id, created
    // now; returns the id, or -1 for a request without a device identifier.
    int pushDevFwdReq(const tagFwdRespInfo& request);
    // Answers the request with that id with the answer's result, address and
    // port; false when there is no such request or it is answered already.
    bool respDevFwdReq(int requestId, const tagFwdRespInfo& answer);
    // Removes the request with that id, if any.
    void cancelFwdReq(int requestId);
    // Takes the next request id (ids of all requests count up together).
    int getFwdIndex();

  private:
    struct Connection {
        std::string address;
        int port = 0;
        int socket = -1;
        bool connecting = false;
        bool connected = false;
        int64_t connectTimeS = 0;
        int64_t retryAtUs = 0;  // no attempt before this relay-clock time
        RetryBackoff backoff;
        ZelStreamParser parser;      // client thread only
        int64_t partialSinceS = -1;  // client thread only; -1: nothing held
        int64_t lastArrivalS = 0;    // client thread only: connected, or bytes read
        int64_t waitingSinceS = -1;  // forward requests wait on it since; -1: none
    };
    struct DeviceNode {
        tagLbsMsgResp answer;
        int continent = 0;
        int64_t lastQueryS = -1;
        bool acknowledged = false;
        int64_t lastReportS = -1;
        int status = 0;
    };
    struct DueRequests {
        int tcp = 0;
        int udt = 0;
        bool recycle = false;
    };
    // A wake-up or a time request waiting for its device's connection.
    struct Queued {
        std::string id;
        int64_t queuedS = 0;
    };
    struct Collected {
        Connection* connection;
        int socket;
        bool connected;
    };

    void threadMain();
    void connectStep();
    void messageStep(std::vector<int>& recycle);
    void closeAndCollectStep(std::vector<int>& recycle, std::vector<Collected>& collected);
    void receiveStep(const std::vector<Collected>& collected, std::vector<int>& recycle);
    void readConnection(const Collected& item, std::vector<int>& recycle);
    void connectCompleted(const Collected& item);
    void handleMessage(const ZelMessage& message);
    bool chkAllFwdReq(const std::string& id, DueRequests* due);
    // Whether a forward request of id has been sent and is not answered.
    bool hasWaitingFwdReq(const std::string& id);
    // The unanswered requests of id fall due at once, counted afresh (the
    // connection they went out on is being left).
    void resendFwdReqOnNextConnection(const std::string& id);
    // Leaves connections that stay quiet while forward requests wait, and
    // readies their requests for the next connection. Server lock held.
    void silenceStep(const std::vector<Connection*>& waiting, std::vector<int>& recycle);
    void updateDevStatus(const std::string& id, int status, bool flag);
    void updateReportFlag(const std::string& id);
    void pushDevFwdResp(const ZelMessage& message, int type);
    // Sends on a connection; a message not taken whole drops a connected one.
    // True when the whole message went out.
    bool sendOn(Connection& connection, const std::vector<uint8_t>& message,
                std::vector<int>& recycle);
    // Server lock held: queues id at the head, keeping the newest kMaxQueued.
    static void queueRequest(std::list<Queued>& queue, const std::string& id, const char* what);
    // Server lock held: drops what has waited longer than kQueuedLifeS.
    static void dropExpired(std::list<Queued>& queue, int64_t nowS, const char* what);
    // Server lock held: sends the message of command for the first request
    // of id waiting in queue on c, and removes the request once the socket
    // has taken it whole.
    void sendQueued(std::list<Queued>& queue, const std::string& id, Connection& c,
                    uint16_t command, std::vector<int>& recycle);
    void closeConnection(Connection& connection, bool backOff);
    const DeviceNode* firstNode(const std::string& id) const;
    // Under the server lock.
    void resetNodesOf(const std::string& address, int port);
    // Under the forward lock.
    int fileRequest(tagFwdRespInfo request);

    std::mutex serverLock_;  // connections_, devices_, wakeUps_
    std::list<Connection> connections_;
    std::map<std::string, std::list<DeviceNode>> devices_;
    std::list<Queued> wakeUps_;       // newest first
    std::list<Queued> timeRequests_;  // newest first
    ConnectRoutine connect_;

    std::mutex forwardLock_;  // forwards_, requestCounter_
    std::map<int, tagFwdRespInfo> forwards_;
    int requestCounter_ = 0;

    std::atomic<CallBackServiceInfo*> receiver_{nullptr};
    std::vector<uint8_t> readBuffer_;  // client thread only
    // Last: its destructor ends the thread before the members it uses go.
    ClientThread thread_{"ZelSvrConn"};
};

}  // namespace mirado
