#include "relay/net/zelwire/lbs_svr_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "relay/net/fixed_text.h"
#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"
#include "relay/net/zelwire/client_socket.h"

using mirado::WaitResult;

namespace {
constexpr const char* kTag = "LbsSvrConn";
constexpr size_t kReadSize = 102400;
constexpr int64_t kNoServerWaitMs = 2000;
constexpr int64_t kEmptyListWaitMs = 300;
constexpr int64_t kConnectWaitMs = 3000;
constexpr int64_t kAnswerWaitMs = 500;
constexpr int64_t kIdleWaitMs = 2000;
constexpr size_t kIdSize = 32;
}  // namespace

// The settings are read once here and are const, so a later change does not reach this object. The
// seed has a resolution of one second.
LbsSvrConn::LbsSvrConn()
    : random_(static_cast<unsigned>(time(nullptr))), settings_(mirado::readLbsSettings()) {}

LbsSvrConn::~LbsSvrConn() {
    stopLbsConn();
}

void LbsSvrConn::init(LBS_TYPE type) {
    if (type != LBS_TYPE_DEFAULT) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Entry 0 is the default server and entry 1 the resolved slot. The copy in entry 1 is not used
    // as such: connectToLbs goes back to entry 0 until setLbsIp has set resolvedSlotUsed_.
    serverCount_ = 2;
    servers_[0] = settings_.defaultAddress.substr(0, kAddressSize - 1);
    servers_[1] = servers_[0];
    if (servers_[0].empty()) netLog(kTag, "no default location server address");
}

void LbsSvrConn::setZelSvrCallBack(ZelSvrInfoCallBack* receiver) {
    receiver_.store(receiver);
}

void LbsSvrConn::startLbsConn() {
    thread_.start([this] { threadMain(); });
}

void LbsSvrConn::stopLbsConn() {
    // The server table and the rotation index survive a stop, but a restarted client needs its
    // receiver and devices given again.
    thread_.stop([this] { receiver_.store(nullptr); },
                 [this](bool) {
                     std::lock_guard<std::mutex> list(lock_);
                     devices_.clear();
                 });
}

void LbsSvrConn::addDevId(const char* id) {
    if (id == nullptr || !thread_.running()) return;
    // updateDevState cuts its key the same way, so lookups match. Identifiers that share their
    // first 32 characters count as one device.
    std::string key = mirado::fixedFieldText(id, kIdSize);
    std::lock_guard<std::mutex> hold(lock_);
    for (const DeviceNode& node : devices_)
        if (node.id == key) return;
    // A last query time of -1 makes the node due at once, and its place at the front lets it go
    // ahead of older devices that are also due.
    devices_.push_front(DeviceNode{key, 0, -1});
}

void LbsSvrConn::updateDevState(const char* id, int state) {
    if (id == nullptr) return;
    std::string key = mirado::fixedFieldText(id, kIdSize);
    std::lock_guard<std::mutex> hold(lock_);
    for (DeviceNode& node : devices_) {
        if (node.id == key) {
            node.state = state;
            return;
        }
    }
}

void LbsSvrConn::setLbsIp(const char* address) {
    if (address == nullptr || *address == '\0') {
        netLog(kTag, "lbs ip is err");
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (serverCount_ == 0) {
        netLog(kTag, "no server table for the resolved address");
        return;
    }
    resolvedSlotUsed_ = true;
    // With the two entries from init this writes entry 1 and leaves the default in entry 0. A
    // later address replaces the earlier one.
    servers_[serverCount_ - 1] = mirado::fixedFieldText(address, kAddressSize - 1);
}

bool LbsSvrConn::getLbsState() {
    return socket_.load() >= 0;
}

// The two limits compare differently. For a last query at 100, a device in state 1 is not due at
// 140 but is at 141; in another state it is due from 126 on.
bool LbsSvrConn::isQueryDue(int state, int64_t lastQueryS, int64_t nowS) {
    if (lastQueryS < 0) return true;
    int64_t passed = nowS - lastQueryS;
    if (state == 1) return passed > kOnlineQueryPeriodS;
    return passed >= kQueryPeriodS;
}

int LbsSvrConn::resolveIP(const char* host, char* address, size_t addressSize, int* family) {
    const int result = mirado::resolveAddressText(host, address, addressSize);
    if (result == 0) netLog(kTag, "unknow family!!!");
    if (result <= 0) return -1;
    if (family != nullptr) *family = result;
    return result;
}

int LbsSvrConn::setnonblocking(int fd) {
    int opts = fcntl(fd, F_GETFL);
    if (opts < 0) {
        perror("fcntl(sock,GETFL)");
        return -1;
    }
    // The flags read above are kept, since F_SETFL replaces the whole set.
    if (fcntl(fd, F_SETFL, opts | O_NONBLOCK) < 0) {
        perror("fcntl(sock,SETFL,opts)");
        return -1;
    }
    return 0;
}

int LbsSvrConn::connToSvr(const char* host, int port, int* socketOut, bool blocking) {
    if (socketOut != nullptr) *socketOut = -1;
    if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) return -1;
    char address[INET6_ADDRSTRLEN];
    int family = 0;
    if (resolveIP(host, address, sizeof address, &family) < 0) return -1;
    int fd = socket(family == AF_INET ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Must come before connect, or connect would block and never report EINPROGRESS.
    if (!blocking && setnonblocking(fd) < 0) {
        close(fd);
        return -1;
    }
    if (socketOut != nullptr) *socketOut = fd;
    sockaddr_storage target{};
    socklen_t targetSize;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &v4->sin_addr);
        targetSize = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        targetSize = sizeof *v6;
    }
    int result;
    do {
        result = connect(fd, reinterpret_cast<sockaddr*>(&target), targetSize);
    } while (result < 0 && errno == EINTR && blocking);
    if (result == 0) return fd;
    // An interrupted connect on a non-blocking socket carries on in the background, so it is
    // reported like one in progress. The socket stays open and the caller now owns it.
    if (errno == EINPROGRESS || errno == EINTR) return -2;
    close(fd);
    if (socketOut != nullptr) *socketOut = -1;
    return -1;
}

void LbsSvrConn::closeServerSocket() {
    // The exchange makes getLbsState false before the descriptor is closed, and a repeated call
    // finds -1 instead of a number the system may have reused.
    int fd = socket_.exchange(-1);
    mirado::closeSocket(fd);
}

void LbsSvrConn::threadMain() {
    readBuffer_.resize(kReadSize);
    while (thread_.running()) {
        if (!connectToLbs()) {
            if (!thread_.running()) break;
            // With no descriptor to watch, this is a pause that a stop can cut short.
            mirado::waitForSocket(-1, 0, kNoServerWaitMs, thread_.wake());
            continue;
        }
        ConnectionEnd end = serveConnection();
        closeServerSocket();
        // A stopped connection skips the back-off, so the thread can end without delay.
        if (end == ConnectionEnd::kLost && thread_.running()) {
            int64_t delayMs = backoff_.failed();
            netLog(kTag, "connection to %s lost, again in %lld ms", currentServer_.c_str(),
                   static_cast<long long>(delayMs));
            mirado::waitForSocket(-1, 0, delayMs, thread_.wake());
        }
    }
    closeServerSocket();
    thread_.ended();
}

bool LbsSvrConn::connectToLbs() {
    closeServerSocket();
    int emptyInARow = 0;
    while (true) {
        std::string host;
        {
            // Held only while an address is picked. The connect and the waits below can take
            // seconds, and addDevId or setLbsIp would block for that long.
            std::lock_guard<std::mutex> hold(lock_);
            // Also true before init, when both values are 0.
            if (nextIndex_ >= serverCount_) {
                if (!noServerLogged_) netLog(kTag, "no location server");
                noServerLogged_ = true;
                return false;
            }
            if (!thread_.running()) {
                netLog(kTag, "000 nLbsIndex = %d", nextIndex_);
                return false;
            }
            int index = nextIndex_;
            // Until the resolved slot is filled, its turn goes to entry 0: with two entries the
            // picks are 0, 0, 0; afterwards they alternate 0, 1, 0, 1.
            if (index == serverCount_ - 1 && !resolvedSlotUsed_) index = 0;
            host = servers_[index];
            nextIndex_ = index + 1 >= serverCount_ ? 0 : index + 1;
            if (host.empty()) {
                // Gives up after as many empty picks as there are entries. With two empty entries
                // the second pick makes the count 2 and ends the search, which would otherwise
                // spin.
                if (++emptyInARow >= serverCount_) {
                    if (!noServerLogged_) netLog(kTag, "no location server");
                    noServerLogged_ = true;
                    return false;
                }
                continue;
            }
        }
        emptyInARow = 0;
        // Cleared so that the next spell without a server is logged again, once.
        noServerLogged_ = false;
        currentServer_ = host;
        // A base of 48500 and a count of 4 give 48500 to 48503.
        int port = settings_.portBase + static_cast<int>(random_() % settings_.portCount);
        int fd = -1;
        int result = connToSvr(host.c_str(), port, &fd, false);
        if (result > 0) {
            socket_.store(result);
            backoff_.succeeded();
            return true;
        }
        bool timedOut = false;
        if (result == -2) {
            WaitResult waited = mirado::waitForSocket(fd, POLLOUT, kConnectWaitMs, thread_.wake());
            // Poll also reports a socket as ready when its connect has failed, so the outcome has
            // to be asked for separately.
            if (waited == WaitResult::kReady && mirado::connectOutcome(fd) == 0) {
                socket_.store(fd);
                backoff_.succeeded();
                return true;
            }
            // A timeout has already used up kConnectWaitMs, so the next server is tried without a
            // further pause. Quick failures such as a refusal need the back-off to keep this loop
            // from spinning.
            timedOut = waited == WaitResult::kTimeout;
        }
        mirado::closeSocket(fd);
        if (!thread_.running()) return false;
        if (!timedOut) {
            int64_t delayMs = backoff_.failed();
            netLog(kTag, "cannot connect to %s:%d, next server in %lld ms", host.c_str(), port,
                   static_cast<long long>(delayMs));
            mirado::waitForSocket(-1, 0, delayMs, thread_.wake());
        }
    }
}

bool LbsSvrConn::sendOneDueQuery(bool* sent) {
    *sent = false;
    std::string id;
    {
        std::lock_guard<std::mutex> hold(lock_);
        int64_t now = mirado::clientNowSeconds();
        for (DeviceNode& node : devices_) {
            if (isQueryDue(node.state, node.lastQueryS, now)) {
                // Stamped before the send, so the next call moves on to another due device. If the
                // send fails, this device still waits out its full period, even on a new
                // connection.
                node.lastQueryS = now;
                id = node.id;
                break;
            }
        }
    }
    // No device was due, which counts as success.
    if (id.empty()) return true;
    uint8_t query[mirado::kLbsQuerySize];
    mirado::packLbsPacket(id, query, sizeof query);
    // The identifier was copied, so a slow send does not hold lock_.
    if (!mirado::sendWholeMessage(socket_.load(), query, sizeof query)) {
        netLog(kTag, "query for %s not sent whole", id.c_str());
        return false;
    }
    *sent = true;
    return true;
}

LbsSvrConn::ConnectionEnd LbsSvrConn::serveConnection() {
    // Bytes left over from the previous connection must not be joined to this one's stream.
    parser_.reset();
    int64_t partialSinceS = -1;
    while (thread_.running()) {
        // Checked once per pass, so the drop can come later than the limit by the length of one
        // wait.
        if (partialSinceS >= 0 && mirado::clientNowSeconds() - partialSinceS >= kPartialLimitS) {
            netLog(kTag, "incomplete record from %s, dropping the connection",
                   currentServer_.c_str());
            return ConnectionEnd::kLost;
        }
        bool empty;
        {
            std::lock_guard<std::mutex> hold(lock_);
            empty = devices_.empty();
        }
        if (empty) {
            mirado::waitForSocket(-1, 0, kEmptyListWaitMs, thread_.wake());
            continue;
        }
        bool sent = false;
        if (!sendOneDueQuery(&sent)) return ConnectionEnd::kLost;
        int fd = socket_.load();
        WaitResult waited =
            mirado::waitForSocket(fd, POLLIN, sent ? kAnswerWaitMs : kIdleWaitMs, thread_.wake());
        if (!thread_.running()) return ConnectionEnd::kStopped;
        if (waited == WaitResult::kError) return ConnectionEnd::kLost;
        if (waited != WaitResult::kReady) continue;
        // MSG_DONTWAIT keeps a false readiness report from blocking the thread; it shows up as
        // EAGAIN below and the loop goes on.
        ssize_t got = recv(fd, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
        if (got == 0) return ConnectionEnd::kLost;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return ConnectionEnd::kLost;
        }
        auto result = parser_.feed(readBuffer_.data(), static_cast<size_t>(got),
                                   [this](const tagLbsMsgResp& answer) {
                                       // Loaded anew for each answer, so a receiver cleared by a
                                       // stop is noticed between two answers of one read.
                                       ZelSvrInfoCallBack* receiver = receiver_.load();
                                       if (receiver != nullptr) receiver->callBackZelInfo(answer);
                                   });
        // The time is set when bytes first stay pending and is not moved by later reads; only an
        // empty parser clears it. Pending since 100, the connection is dropped from 120 on.
        if (parser_.pendingBytes() == 0)
            partialSinceS = -1;
        else if (partialSinceS < 0)
            partialSinceS = mirado::clientNowSeconds();
        // A bad length is only logged here; the connection stays in use.
        if (result == mirado::LbsRecordParser::Result::kBadLength)
            netLog(kTag, "record length not accepted from %s, data dropped",
                   currentServer_.c_str());
    }
    return ConnectionEnd::kStopped;
}
