#include "relay/p2p/punch_helper.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "relay/net/print_flag.h"
#include "relay/net/zelwire/zelwire_settings.h"
#include "relay/p2p/pre_connect_helper.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

// Must hold a whole punch message: a reply is a 4-byte header and the 72 bytes that handleRead
// copies out, 76 in all.
constexpr size_t kReadSize = 128;
constexpr int kReadMask = SOCKET_READABLE | SOCKET_EXCEPTION;

std::string addressText(const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

PunchHelper::PunchHelper(TevoService* service, PreConnectHelper* helper, unsigned id)
    : service_(service), helper_(helper), id_(id) {}

PunchHelper::~PunchHelper() {
    stop(0);
}

int PunchHelper::openSocket() {
    socket_ = new Connection1(service_->envir(), id_);
    if (socket_->openConnection(0) < 0) {
        netLog("PunchHelper", "id: %u, the punch socket cannot be opened", id_);
        socket_ = nullptr;
        return -1;
    }
    const int fd = socket_->fInputSocketNum();
    int size = 0;
    socklen_t length = sizeof size;
    // The buffer is only ever raised, so a larger system default stays. A failure here is ignored,
    // since punching can go on with a smaller buffer.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size < kReceiveBuffer) {
        size = kReceiveBuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    service_->envir()->taskScheduler().setBackgroundHandling(fd, kReadMask,
                                                             &PunchHelper::onReadable, this);
    return 0;
}

// A second call while started changes nothing and returns 0. After a return of -1 no result is
// posted, so the caller has to act on the return value.
int PunchHelper::start(const sp<TevoDevice>& device, int) {
    if (started_) return 0;
    if (device == nullptr || openSocket() < 0) return -1;
    device_ = device;
    answered_ = phase1Done_ = false;
    serverUnusable_ = false;
    started_ = true;
    // Clears what an earlier attempt stored, so that its addresses cannot be taken for this
    // server's answer if none arrives.
    uint8_t zero[kPunchRecordSize] = {};
    device_->setPunchRecord(zero, sizeof zero);
    phase_ = PUNCH_FLOW_SERVER;
    sendToServer(buildPunchServerRequest(device_->getGid()));
    budgetUs_ = kBudgetUs;
    if (serverUnusable_) {
        // Waiting out the resends would only hide the cause.
        phase1Done_ = true;
        postPhase1();
        return 0;
    }
    schedule();
    return 0;
}

// Can be called again with another kind on the same socket: the phase 2 flags are reset here,
// while the record from phase 1 is kept because the requests and the sender check need it.
int PunchHelper::punch(int kind, int) {
    if (!started_) return -1;
    replyCount_ = 0;
    replyStored_ = probeReceived_ = phase2Posted_ = false;
    kind_ = kind;
    phase_ = PUNCH_FLOW_PUNCH;
    doPunchRequest(kind);
    budgetUs_ = kBudgetUs;
    if (serverUnusable_) {
        phase2Posted_ = true;
        postPhase2();
        return 0;
    }
    schedule();
    return 0;
}

int PunchHelper::stop(int) {
    if (!started_) return 0;
    // Cleared before anything else is torn down: a result already posted but not yet delivered
    // sees this flag and is dropped.
    started_ = false;
    if (socket_ != nullptr) {
        socket_->disconnect();
        socket_ = nullptr;
    }
    disablePunchTask();
    return 0;
}

void PunchHelper::punchNextFlow(PunchFlow phase, int) {
    if (!started_) return;
    phase_ = phase;
    if (phase == PUNCH_FLOW_SERVER)
        sendToServer(buildPunchServerRequest(device_->getGid()));
    else
        doPunchRequest(kind_);
    budgetUs_ = kBudgetUs;
    schedule();
}

void PunchHelper::disablePunchTask() {
    if (retryTimer_ != 0) service_->envir()->taskScheduler().unscheduleDelayedTask(retryTimer_);
}

void PunchHelper::disableBgHandling() {
    if (socket_ != nullptr && socket_->fInputSocketNum() >= 0)
        service_->envir()->taskScheduler().disableBackgroundHandling(socket_->fInputSocketNum());
}

// Gives up the reference without disconnecting. stop() disconnects whatever socket is still held
// here, so a socket that onPunchResponse passed on has to be released this way first if it is to
// stay open.
void PunchHelper::setConnectionToNULL() {
    socket_ = nullptr;
}

PunchRecordView PunchHelper::record() {
    uint8_t bytes[kPunchRecordSize] = {};
    if (device_ != nullptr) device_->getPunchRecord(bytes);
    return readPunchRecord(bytes);
}

int PunchHelper::sameExtIp(bool* same, char* address, unsigned long size, uint16_t& port) {
    if (same == nullptr) return 0;
    *same = false;
    if (!started_ || !phase1Done_) return 0;
    const PunchRecordView view = record();
    if (view.relayPublic.size() < 8 || view.cameraPublic.empty() ||
        view.relayPublic != view.cameraPublic || view.cameraPrivatePort == 0 ||
        view.cameraPrivate.empty())
        return 0;
    if (address != nullptr && size > 0) {
        // Always terminated, whatever the room.
        const size_t n = std::min<size_t>(view.cameraPrivate.size(), size - 1);
        memcpy(address, view.cameraPrivate.data(), n);
        address[n] = '\0';
    }
    port = view.cameraPrivatePort;
    *same = true;
    return 0;
}

bool PunchHelper::isInlan() {
    bool same = false;
    uint16_t port = 0;
    sameExtIp(&same, nullptr, 0, port);
    return same;
}

// Returns 0 for yes and -1 for no. A known public port alone is not enough: with public port 5000
// and private port 0, usablePrivate is false and the public port is not 0, so the answer is -1.
int PunchHelper::mayPunch() {
    if (!phase1Done_) return -1;
    const PunchRecordView view = record();
    const bool usablePrivate = view.cameraPrivate.size() >= 7 && view.cameraPrivatePort != 0;
    const bool anyPort =
        view.relayPublicPort != 0 || view.cameraPublicPort != 0 || view.cameraPrivatePort != 0;
    return ((usablePrivate || view.cameraPublicPort == 0) && anyPort) ? 0 : -1;
}

bool PunchHelper::sendToServer(const std::vector<uint8_t>& message) {
    if (socket_ == nullptr || device_ == nullptr) return false;
    char address[128] = {};
    int unusedPort = 0;
    if (!service_->getZelInfoByDevId(device_->getGid(), address, unusedPort)) return false;
    in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) != 1) {
        if (!serverUnusable_)
            netLog("PunchHelper",
                   "id: %u, the P2P server \"%s\" of %s is not an IPv4 address; punching gives up",
                   id_, address, device_->getGid());
        // Remembered so that the message is logged once per start, and so that start() and punch()
        // can post the failure at once.
        serverUnusable_ = true;
        return false;
    }
    socket_->writeData(address, static_cast<uint16_t>(zelSvrUdpPort()), message.data(),
                       static_cast<uint32_t>(message.size()), 0);
    return true;
}

bool PunchHelper::doPunchRequest(int kind) {
    if (device_ == nullptr) return false;
    uint8_t bytes[kPunchRecordSize] = {};
    device_->getPunchRecord(bytes);
    // Kind 1 also sends a probe straight to the camera's public endpoint, which makes the relay's
    // own NAT expect traffic from there. Resends pass kind 0, so this probe goes out once per
    // punch() call.
    if (kind == 1 && socket_ != nullptr) {
        const PunchRecordView view = readPunchRecord(bytes);
        const std::vector<uint8_t> probe =
            buildPunchProbe(device_->getGid(), view.cameraPublic, view.cameraPublicPort);
        socket_->writeData(view.cameraPublic.c_str(), view.cameraPublicPort, probe.data(),
                           static_cast<uint32_t>(probe.size()), 0);
    }
    return sendToServer(buildPunchRequest(device_->getGid(), bytes));
}

void PunchHelper::sendPlainProbe(int timeoutMs) {
    if (socket_ == nullptr) return;
    const PunchRecordView view = record();
    const std::vector<uint8_t> probe = buildPlainPunchProbe();
    socket_->writeData(view.cameraPublic.c_str(), view.cameraPublicPort, probe.data(),
                       static_cast<uint32_t>(probe.size()), timeoutMs);
}

void PunchHelper::schedule() {
    TaskScheduler& scheduler = service_->envir()->taskScheduler();
    scheduler.unscheduleDelayedTask(retryTimer_);
    retryTimer_ = scheduler.scheduleDelayedTask(kRetryUs, &PunchHelper::onRetry, this);
}

bool PunchHelper::fromServer(const sockaddr_in& from) {
    if (device_ == nullptr) return false;
    char address[128] = {};
    int unusedPort = 0;
    if (!service_->getZelInfoByDevId(device_->getGid(), address, unusedPort)) return false;
    return addressText(from) == address && ntohs(from.sin_port) == zelSvrUdpPort();
}

// Compares the address but not the port, because a NAT may give the camera a different port
// towards the relay than towards the server. handleRead then takes the probe's real source port as
// the peer's.
bool PunchHelper::fromCamera(const sockaddr_in& from) {
    const PunchRecordView view = record();
    const std::string source = addressText(from);
    return (!view.cameraPublic.empty() && source == view.cameraPublic) ||
           (!view.cameraPrivate.empty() && source == view.cameraPrivate);
}

void PunchHelper::onReadable(void* self, int) {
    static_cast<PunchHelper*>(self)->handleRead();
}

void PunchHelper::handleRead() {
    if (socket_ == nullptr) return;
    uint8_t data[kReadSize] = {};
    sockaddr_in from{};
    const int n = socket_->readData(data, sizeof data, from, 0);
    if (n == 0) return;  // an empty datagram or a spurious wake-up
    if (n < 0) {
        netLog("PunchHelper", "id: %u, the punch socket failed; it is closed", id_);
        socket_->disconnect();
        return;
    }
    const uint16_t type = punchMessageType(data, static_cast<size_t>(n));
    if (type == PUNCH_SERVER_ANSWER) {
        // A late or repeated answer is dropped here, so the record cannot change once phase 1 has
        // its outcome.
        if (phase_ != PUNCH_FLOW_SERVER || phase1Done_ || !fromServer(from)) return;
        answered_ = phase1Done_ = true;
        device_->setPunchRecord(data + 4, kPunchRecordSize);
        postPhase1();
        disablePunchTask();
    } else if (type == PUNCH_REPLY) {
        if (phase_ != PUNCH_FLOW_PUNCH || !fromServer(from)) return;
        if (kind_ != 1) sendPlainProbe(10);
        // A reply does not end the phase. The first one is kept as a fallback while the resends go
        // on, because a probe, which shows that the camera's datagrams get through, is preferred
        // if it arrives in time.
        if (replyCount_++ == 0 && !replyStored_) {
            memcpy(reply_, data + 4, sizeof reply_);
            replyStored_ = true;
        }
    } else if (type == PUNCH_PROBE) {
        if (phase_ != PUNCH_FLOW_PUNCH || probeReceived_ || !fromCamera(from)) return;
        probeReceived_ = true;
        const std::string source = addressText(from);
        snprintf(peerAddress_, sizeof peerAddress_, "%s", source.c_str());
        peerPort_ = ntohs(from.sin_port);
        // When the time-out has already posted the result, a probe that arrives before delivery
        // still counts: onPhase2Result reads probeReceived_ when it runs, so only a second post
        // has to be prevented.
        if (!phase2Posted_) {
            phase2Posted_ = true;
            postPhase2();
            disablePunchTask();
        }
    }
}

void PunchHelper::onRetry(void* self) {
    PunchHelper* helper = static_cast<PunchHelper*>(self);
    helper->retryTimer_ = 0;
    helper->retry();
}

void PunchHelper::retry() {
    if (!started_) return;
    // The budget of 10000000 µs loses 500000 per resend, so it reaches 0 after 20 resends, 21
    // requests with the first. The tick after that, about 10.5 s from the start, finds it at 0 and
    // posts the outcome.
    if (budgetUs_ > 0) {
        const bool done = phase_ == PUNCH_FLOW_SERVER ? phase1Done_ : probeReceived_;
        if (!done) {
            const bool sent = phase_ == PUNCH_FLOW_SERVER
                                  ? sendToServer(buildPunchServerRequest(device_->getGid()))
                                  : doPunchRequest(0);
            // A request that could not be sent empties the budget, so the next tick ends the phase
            // instead of waiting out the remaining resends.
            budgetUs_ = sent ? budgetUs_ - static_cast<int>(kRetryUs) : 0;
        }
        schedule();
        return;
    }
    if (phase_ == PUNCH_FLOW_SERVER) {
        if (!phase1Done_) {
            phase1Done_ = true;
            postPhase1();
        }
    } else if (!phase2Posted_) {
        phase2Posted_ = true;
        postPhase2();
    }
}

void PunchHelper::postPhase1() {
    service_->envir()->triggerTask2_l(&PunchHelper::onPhase1Result, this, nullptr);
}

void PunchHelper::postPhase2() {
    service_->envir()->triggerTask2_l(&PunchHelper::onPhase2Result, this, nullptr);
}

void PunchHelper::onPhase1Result(const sp<RefBase>& self, const sp<RefBase>&) {
    PunchHelper* helper = static_cast<PunchHelper*>(self.get());
    if (!helper->started_) return;
    helper->helper_->onUdpSvrResponse(helper->device_->getGid(), helper->answered_ ? 0 : -1);
}

void PunchHelper::onPhase2Result(const sp<RefBase>& self, const sp<RefBase>&) {
    PunchHelper* helper = static_cast<PunchHelper*>(self.get());
    if (!helper->started_) return;
    const char* id = helper->device_->getGid();
    // Result 1 names the address and port the probe came from, result 2 the peer named in the
    // server's stored reply, and -1 comes with no socket.
    if (helper->probeReceived_) {
        helper->helper_->onPunchResponse(id, 1, helper->socket_, helper->peerAddress_,
                                         helper->peerPort_);
    } else if (helper->replyStored_) {
        std::string address;
        uint16_t port = 0;
        // reply_ was stored without its 4-byte header, but readPunchReply gets a whole message, so
        // the body goes back to offset 4. The address text, for example, is then at byte 56 again
        // rather than 52.
        uint8_t whole[kPunchRequestSize] = {};
        memcpy(whole + 4, helper->reply_, sizeof helper->reply_);
        readPunchReply(whole, sizeof whole, &address, &port);
        helper->helper_->onPunchResponse(id, 2, helper->socket_, address.c_str(), port);
    } else {
        helper->helper_->onPunchResponse(id, -1, nullptr, "", 0);
    }
}

}  // namespace mirado
