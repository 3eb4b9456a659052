#include "relay/net/zelwire/zel_svr_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/net/fixed_text.h"
#include "relay/net/print_flag.h"
#include "relay/net/zelwire/client_socket.h"
#include "relay/net/zelwire/lbs_svr_conn.h"

namespace mirado {

namespace {
constexpr const char* kTag = "ZelSvrConn";
// Size of the read buffer and so the most that one connection can deliver in a cycle; what exceeds
// it stays in the kernel until the next poll.
constexpr size_t kReadSize = 51200;
constexpr int64_t kNoServerWaitMs = 300;
// Also bounds how late an expired retry delay is noticed, because with no socket open nothing but
// the wake signal ends the wait early.
constexpr int64_t kNothingOpenWaitMs = 1000;
// The socket wait of one cycle. Periods are whole seconds and new work
// wakes the thread at once, so a short wait gains nothing.
constexpr int64_t kCycleWaitMs = 100;
constexpr size_t kIdSize = 32;

int64_t nowUs() {
    return GetClock().nowUs();
}

// Waits for the collected sockets or the wake signal; fills revents.
int pollSockets(std::vector<pollfd>& fds, int64_t clockMs) {
    // The wait is given in clock milliseconds and handed over in microseconds. A poll interrupted
    // by a signal starts again with the full wait.
    const int64_t realMs = realWaitMs(clockMs * 1000);
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), static_cast<int>(realMs));
    } while (ready < 0 && errno == EINTR);
    return ready;
}
}  // namespace

ZelSvrConn::ZelSvrConn()
    : connect_([](const char* host, int port, int* socket) {
          return LbsSvrConn::connToSvr(host, port, socket, false);
      }) {}

ZelSvrConn::~ZelSvrConn() {
    stopZelSvrTask();
}

// A null receiver turns the callbacks off. The swap does not wait for a callback already under
// way, so the previous receiver must stay alive until that call has returned.
void ZelSvrConn::setCallBack(CallBackServiceInfo* receiver) {
    receiver_.store(receiver);
}

void ZelSvrConn::setConnectRoutine(ConnectRoutine routine) {
    if (routine) connect_ = std::move(routine);
}

void ZelSvrConn::startZelSvrTask() {
    thread_.start([this] { threadMain(); });
}

// Forward requests are cleared under their own lock, apart from the server tables, so the two
// locks are not nested here. The tables and sockets go only if the thread was joined, since the
// thread uses parts of a connection without a lock.
void ZelSvrConn::stopZelSvrTask() {
    thread_.stop(
        [this] {
            std::lock_guard<std::mutex> forward(forwardLock_);
            forwards_.clear();
        },
        [this](bool joined) {
            if (!joined) return;  // the client thread itself: it still owns the sockets
            std::lock_guard<std::mutex> server(serverLock_);
            for (Connection& connection : connections_) closeSocket(connection.socket);
            connections_.clear();
            devices_.clear();
            wakeUps_.clear();
            timeRequests_.clear();
        });
}

// Files a lookup answer. Connections are shared by address and port, so two devices on the same
// server use one socket, while each device holds one node per continent. Connection pointers are
// used by the client thread outside the lock, so appending here must not move existing elements.
void ZelSvrConn::addZelInfo(tagLbsMsgResp answer, DEV_CONTINENT continent) {
    const std::string address = answer.zelSvrText();
    const int port = answer.zelSvrPort;
    const std::string id = answer.devIdText();
    {
        std::lock_guard<std::mutex> hold(serverLock_);
        bool known = std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
            return c.address == address && c.port == port;
        });
        if (!known) {
            connections_.emplace_back();
            connections_.back().address = address;
            connections_.back().port = port;
        }
        std::list<DeviceNode>& nodes = devices_[id];
        auto node = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const DeviceNode& n) { return n.continent == continent; });
        if (node == nodes.end()) {
            nodes.push_back(DeviceNode{answer, continent});
        } else if (node->answer.zelSvrText() != address || node->answer.zelSvrPort != port) {
            *node = DeviceNode{answer, continent};
        }
    }
    // An answer without an address is reported as status 2. The call must stay outside the block
    // above, because updateDevStatus takes serverLock_ itself.
    if (address.empty()) updateDevStatus(id, 2, false);
    thread_.wake().notify();
}

// The caller must hold serverLock_ and keep holding it while using the pointer, since addZelInfo
// may overwrite the node. The front node is the continent filed first for this device.
const ZelSvrConn::DeviceNode* ZelSvrConn::firstNode(const std::string& id) const {
    auto device = devices_.find(id);
    if (device == devices_.end() || device->second.empty()) return nullptr;
    return &device->second.front();
}

// True once the connect has completed, not while it is still in progress. Unknown devices and null
// ids give false.
bool ZelSvrConn::getDevZelsvrState(const char* id) {
    if (id == nullptr) return false;
    std::lock_guard<std::mutex> hold(serverLock_);
    const DeviceNode* node = firstNode(fixedFieldText(id, kIdSize));
    if (node == nullptr) return false;
    const std::string address = node->answer.zelSvrText();
    for (const Connection& c : connections_)
        if (c.address == address) return c.connecting && c.connected;
    return false;
}

// Copies the text with its terminator and gets no buffer size, so the caller must provide room for
// the longest address. On false both outputs are left untouched.
bool ZelSvrConn::getDevZelInfo(const char* id, char* address, int* port) {
    if (id == nullptr || address == nullptr || port == nullptr) return false;
    std::lock_guard<std::mutex> hold(serverLock_);
    const DeviceNode* node = firstNode(fixedFieldText(id, kIdSize));
    if (node == nullptr) return false;
    std::string text = node->answer.zelSvrText();
    memcpy(address, text.c_str(), text.size() + 1);
    *port = node->answer.zelSvrPort;
    return true;
}

// Works like getDevZelInfo, with the same demand on the buffer, but returns the station address
// and port from the same stored answer.
bool ZelSvrConn::getStInfoByDevId(const char* id, char* address, int* port) {
    if (id == nullptr || address == nullptr || port == nullptr) return false;
    std::lock_guard<std::mutex> hold(serverLock_);
    const DeviceNode* node = firstNode(fixedFieldText(id, kIdSize));
    if (node == nullptr) return false;
    std::string text = node->answer.stationText();
    memcpy(address, text.c_str(), text.size() + 1);
    *port = node->answer.stationPort;
    return true;
}

bool ZelSvrConn::getZelserverIp(const char* id, char* address) {
    int port;
    return getDevZelInfo(id, address, &port);
}

// Returns a positive id for popDevFwdResp or cancelFwdReq, or -1 for a null or empty device id.
// The request is only queued here; the client thread sends it once the device's connection is up.
int ZelSvrConn::reqFwdInfo(const char* id, int type) {
    if (id == nullptr || *id == '\0') return -1;
    tagFwdRespInfo request;
    request.type = type;
    setFixedField(request.devId, sizeof request.devId - 1, fixedFieldText(id, kIdSize));
    int requestId;
    {
        std::lock_guard<std::mutex> hold(forwardLock_);
        requestId = fileRequest(request);
    }
    thread_.wake().notify();
    return requestId;
}

// The caller must hold forwardLock_, which guards both the counter and the table. The creation
// time set here later decides which request an answer belongs to and when it is too old to get
// one.
int ZelSvrConn::fileRequest(tagFwdRespInfo request) {
    const int requestId = ++requestCounter_;
    request.created = clientNowSeconds();
    forwards_[requestId] = request;
    return requestId;
}

// Files a request prepared by the caller, keeping its fields except the creation time. A request
// that already carries an address is passed over by pushDevFwdResp.
int ZelSvrConn::pushDevFwdReq(const tagFwdRespInfo& request) {
    if (request.devId[0] == '\0') return -1;
    tagFwdRespInfo copy = request;
    // Both texts are later read as C strings, so the copy is terminated even if the caller filled
    // the arrays to the last byte.
    copy.devId[sizeof copy.devId - 1] = '\0';
    copy.address[sizeof copy.address - 1] = '\0';
    int requestId;
    {
        std::lock_guard<std::mutex> hold(forwardLock_);
        requestId = fileRequest(copy);
    }
    thread_.wake().notify();
    return requestId;
}

// Answers a request locally instead of from the network. The first answer wins: an unknown id or
// an already answered request gives false and changes nothing. An answered request is no longer
// sent.
bool ZelSvrConn::respDevFwdReq(int requestId, const tagFwdRespInfo& answer) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    auto request = forwards_.find(requestId);
    if (request == forwards_.end() || request->second.answered) return false;
    request->second.result = answer.result;
    setFixedField(request->second.address, sizeof request->second.address - 1,
                  std::string(answer.address, strnlen(answer.address, sizeof answer.address)));
    request->second.port = answer.port;
    request->second.answered = 1;
    return true;
}

void ZelSvrConn::cancelFwdReq(int requestId) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    forwards_.erase(requestId);
}

// Draws from the same counter as filed requests, so a number handed out here is not given to a
// later request.
int ZelSvrConn::getFwdIndex() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    return ++requestCounter_;
}

// Negative ids are ignored, so the -1 of a failed reqFwdInfo can be passed in unchanged.
void ZelSvrConn::cancelReqFwdInfo(int requestId, const char* /*id*/) {
    if (requestId < 0) return;
    cancelFwdReq(requestId);
}

// Hands over an answer once: the entry is removed with it, and a second call gives false. While
// the request is unanswered it stays filed. A null out discards the answer.
bool ZelSvrConn::popDevFwdResp(int requestId, tagFwdRespInfo* out) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    auto request = forwards_.find(requestId);
    if (request == forwards_.end() || !request->second.answered) return false;
    if (out != nullptr) *out = request->second;
    forwards_.erase(request);
    return true;
}

void ZelSvrConn::getDevSvrTime(const char* id) {
    if (id == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(serverLock_);
        queueRequest(timeRequests_, fixedFieldText(id, kIdSize), "time request");
    }
    thread_.wake().notify();
}

void ZelSvrConn::resetDevZelState(const char* address, int port) {
    if (address == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(serverLock_);
        resetNodesOf(address, port);
    }
    thread_.wake().notify();
}

// The caller must hold serverLock_. A time of -1 means not yet sent, so the next messageStep with
// an up connection reports and queries at once instead of waiting out the periods.
void ZelSvrConn::resetNodesOf(const std::string& address, int port) {
    for (auto& [id, nodes] : devices_) {
        for (DeviceNode& node : nodes) {
            if (node.answer.zelSvrText() != address || node.answer.zelSvrPort != port) continue;
            node.acknowledged = false;
            node.lastReportS = -1;
            node.lastQueryS = -1;
        }
    }
}

void ZelSvrConn::sendtoWakeUpDev(const char* id) {
    if (id == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(serverLock_);
        queueRequest(wakeUps_, fixedFieldText(id, kIdSize), "wake-up");
    }
    thread_.wake().notify();
}

// The recycle list outlives the cycle: sockets marked while reading are closed by the next cycle's
// close step. Marked sockets belong to connected entries, which connectStep leaves alone, so their
// numbers cannot be reused by a new connection before the list is emptied.
void ZelSvrConn::threadMain() {
    readBuffer_.resize(kReadSize);
    std::vector<int> recycle;
    std::vector<Collected> collected;
    while (thread_.running()) {
        bool none;
        {
            std::lock_guard<std::mutex> hold(serverLock_);
            none = connections_.empty();
        }
        if (none) {
            waitForSocket(-1, 0, kNoServerWaitMs, thread_.wake());
            thread_.wake().drain();
            continue;
        }
        connectStep();
        messageStep(recycle);
        collected.clear();
        closeAndCollectStep(recycle, collected);
        // A stop during the steps above ends the loop here rather than after another wait.
        if (!thread_.running()) break;
        if (collected.empty()) {
            waitForSocket(-1, 0, kNothingOpenWaitMs, thread_.wake());
            thread_.wake().drain();
            continue;
        }
        receiveStep(collected, recycle);
    }
}

// Returns a connection to its unconnected state; the caller must hold serverLock_. The parser is
// reset because leftover bytes of the old stream would corrupt the framing of the next one. With
// backOff the next attempt waits for the delay from the back-off, in milliseconds and turned into
// microseconds here; without it a retry is allowed at once.
void ZelSvrConn::closeConnection(Connection& connection, bool backOff) {
    closeSocket(connection.socket);
    connection.connecting = false;
    connection.connected = false;
    connection.connectTimeS = 0;
    connection.parser.reset();
    connection.partialSinceS = -1;
    connection.waitingSinceS = -1;
    if (backOff) connection.retryAtUs = nowUs() + connection.backoff.failed() * 1000;
}

void ZelSvrConn::connectStep() {
    struct Attempt {
        Connection* connection;
        std::string address;
        int port;
        int socket = -1;
        int result = -1;
    };
    std::vector<Attempt> attempts;
    {
        std::lock_guard<std::mutex> hold(serverLock_);
        const int64_t now = clientNowSeconds();
        for (Connection& c : connections_) {
            if (c.address.empty() || c.port <= 0) continue;
            if (c.connecting && c.connected) continue;
            if (c.connecting) {
                if (now - c.connectTimeS >= kConnectLimitS) {
                    netLog(kTag, "connect to %s:%d takes too long", c.address.c_str(), c.port);
                    closeConnection(c, true);
                }
                continue;
            }
            if (c.socket >= 0) closeConnection(c, false);
            if (nowUs() < c.retryAtUs) continue;
            attempts.push_back(Attempt{&c, c.address, c.port});
        }
    }
    // A server given by name is looked up here, and a look-up may take as
    // long as the name server does. The records stay: only this thread
    // changes their sockets, and none leaves the list while it runs.
    for (Attempt& a : attempts) a.result = connect_(a.address.c_str(), a.port, &a.socket);
    if (attempts.empty()) return;
    std::lock_guard<std::mutex> hold(serverLock_);
    const int64_t now = clientNowSeconds();
    for (Attempt& a : attempts) {
        Connection& c = *a.connection;
        if (a.result > 0) {
            c.socket = a.result;
            c.connecting = c.connected = true;
            c.connectTimeS = now;
            c.lastArrivalS = now;
            c.backoff.succeeded();
        } else if (a.result == -2) {
            c.socket = a.socket;
            c.connecting = true;
            c.connected = false;
            c.connectTimeS = now;
        } else {
            closeConnection(c, true);
            netLog(kTag, "cannot connect to %s:%d", c.address.c_str(), c.port);
        }
    }
}

bool ZelSvrConn::sendOn(Connection& connection, const std::vector<uint8_t>& message,
                        std::vector<int>& recycle) {
    if (sendWholeMessage(connection.socket, message.data(), message.size())) return true;
    if (connection.connected) {
        netLog(kTag, "message to %s:%d not sent whole, dropping the connection",
               connection.address.c_str(), connection.port);
        recycle.push_back(connection.socket);
    }
    return false;
}

void ZelSvrConn::queueRequest(std::list<Queued>& queue, const std::string& id, const char* what) {
    queue.push_front(Queued{id, clientNowSeconds()});
    if (queue.size() <= kMaxQueued) return;
    netLog(kTag, "too many waiting, %s for %s dropped", what, queue.back().id.c_str());
    queue.pop_back();
}

void ZelSvrConn::dropExpired(std::list<Queued>& queue, int64_t nowS, const char* what) {
    std::erase_if(queue, [&](const Queued& q) {
        if (nowS - q.queuedS <= kQueuedLifeS) return false;
        netLog(kTag, "%s for %s not sent within %d s, dropped", what, q.id.c_str(), kQueuedLifeS);
        return true;
    });
}

void ZelSvrConn::sendQueued(std::list<Queued>& queue, const std::string& id, Connection& c,
                            uint16_t command, std::vector<int>& recycle) {
    auto waiting =
        std::find_if(queue.begin(), queue.end(), [&](const Queued& q) { return q.id == id; });
    if (waiting == queue.end()) return;
    if (sendOn(c, packetZelMsg(command, id), recycle)) queue.erase(waiting);
}

namespace {
bool isMarked(const std::vector<int>& recycle, int socket) {
    return socket >= 0 && std::find(recycle.begin(), recycle.end(), socket) != recycle.end();
}
}  // namespace

void ZelSvrConn::messageStep(std::vector<int>& recycle) {
    std::lock_guard<std::mutex> hold(serverLock_);
    const int64_t now = clientNowSeconds();
    dropExpired(wakeUps_, now, "wake-up");
    dropExpired(timeRequests_, now, "time request");
    std::vector<Connection*> waiting;  // connections with sent, unanswered forward requests
    for (auto& [id, nodes] : devices_) {
        for (DeviceNode& node : nodes) {
            const std::string address = node.answer.zelSvrText();
            auto found = std::find_if(connections_.begin(), connections_.end(), [&](auto& c) {
                return c.address == address && c.port == node.answer.zelSvrPort;
            });
            if (found == connections_.end()) continue;
            Connection& c = *found;
            // Nothing more goes out on a connection that is being left.
            const bool up =
                c.socket >= 0 && c.connecting && c.connected && !isMarked(recycle, c.socket);
            if (up && !node.acknowledged &&
                (node.lastReportS < 0 || now - node.lastReportS >= kReportPeriodS)) {
                sendOn(c, packetZelMsg(kZelReport, id), recycle);
                node.lastReportS = now;
            }
            if (up && (node.lastQueryS < 0 || now - node.lastQueryS > kQueryPeriodS ||
                       (now - node.lastQueryS >= kFirstQueryPeriodS && node.status == 0))) {
                sendOn(c, packetZelMsg(kZelStatusQuery, id), recycle);
                node.lastQueryS = now;
            }
            if (up) {
                DueRequests due;
                if (chkAllFwdReq(id, &due)) {
                    if (due.recycle) {
                        // Its answer could not arrive on a connection closed
                        // now: the new connection carries it.
                        netLog(kTag, "forward request for %s due a third time, leaving %s:%d",
                               id.c_str(), c.address.c_str(), c.port);
                        recycle.push_back(c.socket);
                    } else {
                        for (int n = 0; n < due.tcp; ++n)
                            sendOn(c, packetZelMsg(kZelForwardRequest, id, FWD_TYPE_TCP), recycle);
                        for (int n = 0; n < due.udt; ++n)
                            sendOn(c, packetZelMsg(kZelForwardRequest, id, FWD_TYPE_UDT), recycle);
                    }
                }
                if (hasWaitingFwdReq(id) &&
                    std::find(waiting.begin(), waiting.end(), &c) == waiting.end())
                    waiting.push_back(&c);
            }
            // One of each per node and cycle; what the socket did not take
            // waits for the next connection.
            if (up) {
                sendQueued(timeRequests_, id, c, kZelTimeRequest, recycle);
                sendQueued(wakeUps_, id, c, kZelWakeUp, recycle);
            }
        }
    }
    silenceStep(waiting, recycle);
}

// Leaves connections that stay silent although forward requests wait on them; the caller must hold
// serverLock_. A connection with nothing waiting has its timer cleared, so ordinary idleness is
// not held against it.
void ZelSvrConn::silenceStep(const std::vector<Connection*>& waiting, std::vector<int>& recycle) {
    const int64_t now = clientNowSeconds();
    for (Connection& c : connections_) {
        if (c.socket < 0 || !c.connected) continue;
        if (std::find(waiting.begin(), waiting.end(), &c) == waiting.end()) {
            c.waitingSinceS = -1;
            continue;
        }
        if (c.waitingSinceS < 0) c.waitingSinceS = now;
        if (!isMarked(recycle, c.socket) &&
            now - std::max(c.waitingSinceS, c.lastArrivalS) >= kForwardSilenceS) {
            netLog(kTag, "nothing from %s:%d while forward requests wait, leaving it",
                   c.address.c_str(), c.port);
            recycle.push_back(c.socket);
        }
    }
    // The requests that waited on a connection being left go out on the next.
    for (auto& [id, nodes] : devices_) {
        for (const DeviceNode& node : nodes) {
            const std::string address = node.answer.zelSvrText();
            for (const Connection& c : connections_) {
                if (c.address == address && c.port == node.answer.zelSvrPort &&
                    isMarked(recycle, c.socket))
                    resendFwdReqOnNextConnection(id);
            }
        }
    }
}

// A request counts as waiting once it was sent and has no answer; one still queued has a lastSent
// of -1 and does not count.
bool ZelSvrConn::hasWaitingFwdReq(const std::string& id) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    for (const auto& [requestId, request] : forwards_)
        if (!request.answered && request.lastSent >= 0 && id == request.devId) return true;
    return false;
}

// Clears the send history of unanswered requests. Without this the count reached on the old
// connection would have the new one given up as soon as the request fell due there.
void ZelSvrConn::resendFwdReqOnNextConnection(const std::string& id) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    for (auto& [requestId, request] : forwards_) {
        if (request.answered || id != request.devId) continue;
        request.lastSent = -1;
        request.sendCount = 0;
    }
}

// Counts the requests due for a device by type and books them as sent, so the caller must either
// send them or leave the connection. In the second case silenceStep undoes the booking through
// resendFwdReqOnNextConnection.
bool ZelSvrConn::chkAllFwdReq(const std::string& id, DueRequests* due) {
    if (id.empty() || due == nullptr) {
        netLog(kTag, "err param chkAllFwdReq");
        return false;
    }
    std::lock_guard<std::mutex> hold(forwardLock_);
    const int64_t now = clientNowSeconds();
    bool any = false;
    for (auto& [requestId, request] : forwards_) {
        if (request.answered || id != request.devId) continue;
        if (request.lastSent >= 0 && now - request.lastSent < kForwardPeriodS) continue;
        any = true;
        // With a limit of 3, sendCount 0 and 1 lead to a first and a second sending; at 2 the sum
        // reaches 3 and the request asks for a new connection instead.
        if (request.sendCount + 1 >= kForwardRecycleCount) {
            // Due a third time: the connection is left first (see messageStep).
            due->recycle = true;
            continue;
        }
        ++request.sendCount;
        request.lastSent = now;
        if (request.type == FWD_TYPE_UDT)
            ++due->udt;
        else
            ++due->tcp;
    }
    return any;
}

// Closes marked connections and those whose incomplete message has been pending too long, then
// lists the remaining sockets for polling. Both kinds reset their nodes and back off before
// reconnecting.
void ZelSvrConn::closeAndCollectStep(std::vector<int>& recycle, std::vector<Collected>& collected) {
    std::lock_guard<std::mutex> hold(serverLock_);
    for (Connection& c : connections_) {
        bool marked =
            c.socket >= 0 && std::find(recycle.begin(), recycle.end(), c.socket) != recycle.end();
        if (!marked && c.connected && c.partialSinceS >= 0 &&
            clientNowSeconds() - c.partialSinceS >= kPartialLimitS) {
            netLog(kTag, "incomplete message from %s:%d, dropping the connection",
                   c.address.c_str(), c.port);
            marked = true;
        }
        if (marked) {
            // Clearing both flags leads the entry into the closing branch below; otherwise it
            // would be collected for another poll.
            c.connecting = c.connected = false;
            resetNodesOf(c.address, c.port);
        }
        if (c.socket >= 0 && !c.connecting) {
            netLog(kTag, "closing the connection to %s:%d", c.address.c_str(), c.port);
            closeConnection(c, marked);
        } else if (c.socket >= 0) {
            collected.push_back(Collected{&c, c.socket, c.connected});
        }
    }
    // Must be emptied once the sockets are closed, because the system may give the same numbers to
    // new connections, which would then be closed by mistake.
    recycle.clear();
}

// A pending connect is polled for writing, since that is how a non-blocking connect signals its
// end. The poll runs without a lock, so other threads can file work meanwhile.
void ZelSvrConn::receiveStep(const std::vector<Collected>& collected, std::vector<int>& recycle) {
    std::vector<pollfd> fds;
    fds.reserve(collected.size() + 1);
    for (const Collected& item : collected)
        fds.push_back(
            pollfd{item.socket, static_cast<short>(item.connected ? POLLIN : POLLOUT), 0});
    // The wake descriptor goes last, so that index n means the same socket in fds and collected.
    if (thread_.wake().fd() >= 0) fds.push_back(pollfd{thread_.wake().fd(), POLLIN, 0});
    if (pollSockets(fds, kCycleWaitMs) <= 0) return;
    if (thread_.wake().fd() >= 0 && fds.back().revents != 0) thread_.wake().drain();
    for (size_t n = 0; n < collected.size(); ++n) {
        if (!thread_.running()) return;
        // Error and hang-up events also pass this test; the read or the connect check then finds
        // out what happened.
        if (fds[n].revents == 0) continue;
        if (collected[n].connected)
            readConnection(collected[n], recycle);
        else
            connectCompleted(collected[n]);
    }
}

void ZelSvrConn::readConnection(const Collected& item, std::vector<int>& recycle) {
    size_t filled = 0;
    bool lost = false;
    while (filled < readBuffer_.size()) {
        ssize_t got = recv(item.socket, readBuffer_.data() + filled, readBuffer_.size() - filled,
                           MSG_DONTWAIT);
        if (got > 0) {
            filled += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        lost = true;
        break;
    }
    if (filled > 0) {
        item.connection->lastArrivalS = clientNowSeconds();
        auto result = item.connection->parser.feed(
            readBuffer_.data(), filled, [this](const ZelMessage& m) { handleMessage(m); });
        Connection& c = *item.connection;
        if (!c.parser.midMessage())
            c.partialSinceS = -1;
        else if (c.partialSinceS < 0)
            c.partialSinceS = clientNowSeconds();
        if (result == ZelStreamParser::Result::kUnframed) {
            netLog(kTag, "unframed data from %s:%d", item.connection->address.c_str(),
                   item.connection->port);
            lost = true;
        }
    }
    if (lost) recycle.push_back(item.socket);
}

// Finds the entry again by socket and state under serverLock_, because getDevZelsvrState reads
// these flags from other threads. An outcome of 0 means connected; other values are error numbers,
// and the entry is closed with a retry delay.
void ZelSvrConn::connectCompleted(const Collected& item) {
    std::lock_guard<std::mutex> hold(serverLock_);
    for (Connection& c : connections_) {
        if (c.socket != item.socket || !c.connecting || c.connected) continue;
        int outcome = connectOutcome(c.socket);
        if (outcome == 0) {
            c.connected = true;
            c.lastArrivalS = clientNowSeconds();
            c.backoff.succeeded();
        } else {
            netLog(kTag, "connect to %s:%d failed: %s", c.address.c_str(), c.port,
                   strerror(outcome));
            closeConnection(c, true);
        }
        return;
    }
}

// Runs on the client thread from inside the parser and must be entered without either lock.
// Commands it does not know are ignored.
void ZelSvrConn::handleMessage(const ZelMessage& m) {
    switch (m.command) {
        case kZelForwardReply:
            if (m.word == 0) {
                // The answer is stored before the status callback, so a receiver told of status 1
                // can already fetch it with popDevFwdResp.
                pushDevFwdResp(m, FWD_TYPE_TCP);
                updateDevStatus(m.devId, 1, false);
            } else {
                // A refused forward becomes a status: word 1 gives 3, word 255 gives 4, and other
                // values give -2.
                updateDevStatus(m.devId, m.word == 1 ? 3 : m.word == 255 ? 4 : -2, false);
            }
            break;
        case kZelStatus:
            updateDevStatus(m.devId, m.status, false);
            break;
        case kZelForwardPush:
            pushDevFwdResp(m, FWD_TYPE_UDT);
            break;
        case kZelReportAck:
        case kZelReportAckFlag:
            // The acknowledgement ends the repeated reports whatever the word says; the word only
            // decides between status 1 and -2.
            updateReportFlag(m.devId);
            updateDevStatus(m.devId, m.word == 1 ? 1 : -2, m.command == kZelReportAckFlag);
            break;
        case kZelFunInfo:
            if (CallBackServiceInfo* receiver = receiver_.load())
                receiver->callBackDevFunInfo(m.devId.c_str(), m.text.c_str());
            break;
        default:
            break;
    }
}

// The receiver is called before serverLock_ is taken, so it may call methods of this object that
// need the lock. It also hears of devices that are not in the table. The status is stored in all
// nodes of the device.
void ZelSvrConn::updateDevStatus(const std::string& id, int status, bool flag) {
    if (CallBackServiceInfo* receiver = receiver_.load())
        receiver->callBackDevState(id.c_str(), status, flag);
    std::lock_guard<std::mutex> hold(serverLock_);
    auto device = devices_.find(id);
    if (device == devices_.end()) return;
    for (DeviceNode& node : device->second) node.status = status;
}

void ZelSvrConn::updateReportFlag(const std::string& id) {
    std::lock_guard<std::mutex> hold(serverLock_);
    auto device = devices_.find(id);
    if (device == devices_.end()) return;
    for (DeviceNode& node : device->second) node.acknowledged = true;
}

// Replies are matched by device, type and age, and the oldest fitting request gets the answer.
// With two requests created at 100 and 104 and both young enough, the first reply goes to the one
// from 100 and the next to the other.
void ZelSvrConn::pushDevFwdResp(const ZelMessage& m, int type) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    const int64_t now = clientNowSeconds();
    tagFwdRespInfo* oldest = nullptr;
    for (auto& [requestId, request] : forwards_) {
        // Requests answered through respDevFwdReq or by an earlier reply are passed over, so a
        // duplicate reply cannot overwrite a stored result.
        if (request.answered || request.address[0] != '\0' || request.type != type) continue;
        if (now - request.created > kForwardAnswerAgeS || m.devId != request.devId) continue;
        if (oldest == nullptr || request.created < oldest->created) oldest = &request;
    }
    if (oldest == nullptr) {
        netLog(kTag, "forward answer for %s matches no request", m.devId.c_str());
        return;
    }
    oldest->result = m.word;
    setFixedField(oldest->address, sizeof oldest->address - 1, m.address);
    oldest->port = m.port;
    oldest->answered = 1;
}

}  // namespace mirado
