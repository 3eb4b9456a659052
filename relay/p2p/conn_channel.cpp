#include "relay/p2p/conn_channel.h"

#include "relay/foundation/a_looper.h"
#include "relay/foundation/mir_log.h"
#include "relay/net/connection0.h"
#include "relay/net/udt_connection.h"
#include "relay/p2p/data_channel.h"

namespace mirado {
namespace {

constexpr const char* kPeerTag = "ConnChannelPeer";
constexpr const char* kFwdTag = "ConnChannelFWD";
constexpr int kPollMs = 80;

int64_t nowUs() {
    return ALooper::GetNowUs();
}

}  // namespace

// ---- both flows ----

IConnChannel::IConnChannel(DataChannel* channel, unsigned id) : channel_(channel), id_(id) {}

// Stores an absolute deadline, so a later call replaces the earlier budget instead of adding to
// it. The cast comes before the multiplication to keep the product in 64 bits.
void IConnChannel::setBudget(int ms) {
    deadlineUs_ = nowUs() + static_cast<int64_t>(ms) * 1000;
}

bool IConnChannel::budgetLeft() const {
    return nowUs() < deadlineUs_;
}

// Clearing the field and copying at most one byte less than its size keeps ip_ terminated; a null
// ip leaves it empty.
void IConnChannel::storeAddress(const char* ip, uint16_t port) {
    memset(ip_, 0, sizeof ip_);
    if (ip != nullptr) strncpy(ip_, ip, sizeof ip_ - 1);
    port_ = port;
}

// May be called again at any stage: counted_ pairs one decClient() with one incClient(), and it is
// cleared before the call so that a nested drop cannot give the count back twice.
void IConnChannel::dropConnection() {
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = nullptr;
    if (counted_) {
        counted_ = false;
        channel_->decClient();
    }
}

bool IConnChannel::requestLogin() {
    sp<TevoDevice> device = channel_->device();
    // The type is looked up at each request, which is how a re-login switches to the enciphered
    // form once pollLogin has recorded type 1.
    if (device != nullptr && device->getDevEncType() == 1)
        return login_->requestLoginEnc(connection_, channel_->user(), channel_->password(),
                                       channel_->getChannelNO(), channel_->getStreamType(),
                                       channel_->getDataType());
    return login_->requestLogin(connection_, channel_->user(), channel_->password(),
                                channel_->getChannelNO(), channel_->getStreamType(),
                                channel_->getDataType());
}

// The channel's answer decides what follows: 0 starts a login, 2 skips it and passes the
// connection to onAuth() at once with result 1, and other values stop the flow.
void IConnChannel::afterConnect(ConnType type, int loginMessage, const char* tag) {
    // A reference of its own keeps the connection alive through the channel's calls, even if
    // connection_ is cleared meanwhile.
    sp<Connection> connection = connection_;
    const int answer = channel_->onConnected(type, mode_, ip_, port_, nowUs());
    if (answer == 2) {
        if (channel_->onAuth(type, 1, connection, nowUs()) != 0) stopChnConnecting();
        return;
    }
    if (answer != 0) {
        stopChnConnecting();
        __mir_log_print(MIR_LOG_INFO, tag, "id: %u, onChnConnected(%d).", id_, answer);
        return;
    }
    // A new connection gets a new helper; a re-login on the same connection comes in through
    // beginLogin() directly and keeps the one it has.
    login_ = nullptr;
    beginLogin(type, loginMessage, false, tag);
}

// Sends the request, replaces the connect budget with the login budget and schedules the first
// poll. A request that fails is only logged here, and the flow still goes on to polling.
void IConnChannel::beginLogin(ConnType type, int loginMessage, bool relogin, const char* tag) {
    if (login_ == nullptr) login_ = new TevoLoginHelper(id_);
    if (!requestLogin())
        __mir_log_print(
            MIR_LOG_ERROR, tag,
            relogin ? "relogin id: %u, request login failed." : "id: %u, request login failed.",
            id_);
    setBudget(channel_->loginWaitMs());
    channel_->postMessage(loginMessage, 100'000);
    if (type == CONN_TYPE_FWD) channel_->updateOpenVideProState(PROGRESS_FWD_LOGIN);
}

void IConnChannel::pollLogin(ConnType type, int loginMessage, int reloginMessage, const char* tag) {
    if (mode_ == CONNECT_MODE_NONE || login_ == nullptr) return;
    int result = login_->haveResponse();
    sp<TevoDevice> device = channel_->device();
    if (result == kLoginWantsEncryption) {
        if (device != nullptr) {
            device->setDevEncType(true);
            device->setDevEncType(1);
        }
        channel_->postMessage(reloginMessage, 100'000);
        if (type == CONN_TYPE_FWD) channel_->callBackDevEncType(1);
        return;
    }
    if (result == 0) {
        if (budgetLeft()) {
            channel_->postMessage(loginMessage, kPollMs * 1000);
            return;
        }
        result = -2;
    }
    channel_->callBackDevEncType(device != nullptr ? device->getDevEncType() : 0);
    channel_->setDevRealTime(login_->getDevRealTime());
    if (device != nullptr && device->getDevEncType() == 1) device->clearEncCfg();
    channel_->setLoginPermit(login_->getReason());
    __mir_log_print(MIR_LOG_INFO, tag, "id: %u, onChnLogining, UT:%lld, auth: %d", id_,
                    static_cast<long long>(nowUs() - stepStartUs_), result);
    sp<Connection> connection = connection_;
    const int taken = channel_->onAuth(type, result, connection, nowUs());
    if (taken != 0) {
        __mir_log_print(MIR_LOG_INFO, tag, "id: %u, onChnLogining, onAuth: %d", id_, taken);
        stopChnConnecting();
    }
}

// ---- the peer flow ----

int ConnChannelPeer::setFlowConnectMode(ConnectMode mode, const char* ip, uint16_t port) {
    // Dropping the earlier connection also gives its client count back; otherwise the next open
    // would overwrite counted_ and that count would stay.
    if (connection_ != nullptr) dropConnection();
    mode_ = mode;
    storeAddress(ip, port);
    return 0;
}

// The budget starts here, not at the open, so time spent between the two calls counts against it.
// An unsupported flow returns -1 and leaves flow_ and the deadline as they were.
int ConnChannelPeer::nextConnectingFlow(ConnectingFlow flow) {
    if (flow == CONNECTING_FLOW_LAN) {
        setBudget(6000);
    } else if (flow == CONNECTING_FLOW_PRECONNECTED) {
        setBudget(channel_->isReconnecting() ? 12000 : 20000);
    } else {
        return -1;
    }
    flow_ = flow;
    return 0;
}

int ConnChannelPeer::openChnConnection(int, const sp<Connection1>& udpSocket) {
    // Counted before a connection exists, so the failure path below can undo it through
    // dropConnection() even when the mode created none.
    channel_->incClient();
    counted_ = true;
    stepStartUs_ = nowUs();
    const sp<MyUsageEnvironment>& env = channel_->service()->envir();
    int result = -1;
    switch (mode_) {
        case CONNECT_MODE_LAN_UDT:
            connection_ = new UdtConnection(env, ip_, port_, id_);
            connection_->setKind(2);
            break;
        case CONNECT_MODE_LAN_TCP:
        case CONNECT_MODE_TCP:
            connection_ = new Connection0(env, ip_, port_, id_);
            connection_->setKind(1);
            break;
        case CONNECT_MODE_UDP_PRIVATE:
        case CONNECT_MODE_PUNCH_1:
        case CONNECT_MODE_PUNCH_2:
            // These modes run over a socket the caller already has; without one no connection is
            // made and result stays -1.
            if (udpSocket != nullptr) {
                connection_ = new UdtConnection(env, udpSocket, ip_, port_, id_);
                connection_->setKind(2);
            }
            break;
        default:
            break;
    }
    if (connection_ != nullptr) {
        result = connection_->openConnection(0);
        if (result == 1) result = 0;  // already open counts as opened
    }
    __mir_log_print(MIR_LOG_INFO, kPeerTag, "id: %u, openChnConnection, mode:%d, %s:%d, rs: %d",
                    id_, mode_, ip_, port_, result);
    if (result != 0) {
        // The flow is torn down before the channel is told, so an attempt the channel starts from
        // within that call is not torn down afterwards.
        stopChnConnecting();
        channel_->onConnectFailed(CONN_TYPE_PEER, CONNECTING_FLOW_NONE,
                                  static_cast<ConnErrCode>(FLOW_OPEN_FAILED));
        return result;
    }
    channel_->postMessage(DataChannel::kWhatPeerConnectCheck, 100'000);
    return result;
}

// login_ is kept: with the mode at NONE pollLogin() does not use it, and afterConnect() discards
// it before the next login.
void ConnChannelPeer::stopChnConnecting() {
    dropConnection();
    mode_ = CONNECT_MODE_NONE;
    flow_ = CONNECTING_FLOW_NONE;
}

void ConnChannelPeer::onChnConnectedCheck() {
    if (mode_ == CONNECT_MODE_NONE || connection_ == nullptr) return;
    // The budget is checked first, so a connection that completes after the deadline still counts
    // as failed.
    if (budgetLeft()) {
        const int r = connection_->waitConnected(1);
        // Below -1 means still connecting, so the check runs again after 80 ms; 0 means connected.
        // Other values fall through to the failure at the end.
        if (r < -1) {
            channel_->postMessage(DataChannel::kWhatPeerConnectCheck, kPollMs * 1000);
            return;
        }
        if (r == 0) {
            onChnConnected();
            return;
        }
    }
    onChnConnectFailed(static_cast<ConnErrCode>(FLOW_PEER_CONNECT_FAILED));
}

void ConnChannelPeer::onChnConnected() {
    stepStartUs_ = nowUs();
    afterConnect(CONN_TYPE_PEER, DataChannel::kWhatPeerLogin, kPeerTag);
}

void ConnChannelPeer::onReLogin() {
    if (mode_ == CONNECT_MODE_NONE || connection_ == nullptr) return;
    stepStartUs_ = nowUs();
    beginLogin(CONN_TYPE_PEER, DataChannel::kWhatPeerLogin, true, kPeerTag);
}

void ConnChannelPeer::onChnLogining() {
    pollLogin(CONN_TYPE_PEER, DataChannel::kWhatPeerLogin, DataChannel::kWhatPeerRelogin, kPeerTag);
}

void ConnChannelPeer::onChnConnectFailed(ConnErrCode) {
    // Copied first because stopping resets flow_, and the channel needs to know which flow failed.
    // The error passed in is not used.
    const ConnectingFlow flow = flow_;
    stopChnConnecting();
    channel_->onConnectFailed(CONN_TYPE_PEER, flow,
                              static_cast<ConnErrCode>(FLOW_PEER_CONNECT_FAILED));
}

// ---- the forward flow ----

ConnChannelFWD::ConnChannelFWD(DataChannel* channel, unsigned id) : IConnChannel(channel, id) {
    __mir_log_print(MIR_LOG_INFO, kFwdTag, "id: %u, ctor(%p)", id_, static_cast<void*>(this));
}

ConnChannelFWD::~ConnChannelFWD() {
    __mir_log_print(MIR_LOG_INFO, kFwdTag, "id: %u, dtor", id_);
}

int ConnChannelFWD::setFlowConnectMode(ConnectMode mode, const char*, uint16_t) {
    if (connection_ != nullptr) dropConnection();
    mode_ = mode;
    return 0;
}

// Unlike in the peer flow, flow_ is stored even when the value is refused with -1.
int ConnChannelFWD::nextConnectingFlow(ConnectingFlow flow) {
    flow_ = flow;
    if (flow != CONNECTING_FLOW_FWD) return -1;
    // These 10 seconds also cover the wait for the forward address, since openFwdConnection() does
    // not set a new budget.
    setBudget(10000);
    channel_->updateOpenVideProState(PROGRESS_FWD_FLOW_SET);
    return 0;
}

// Touches none of the flow's state: the answer is packed into a message and acted on when the
// channel handles it. A null ip travels as an empty text.
void ConnChannelFWD::callBackFwdInfo(int result, const char* ip, int port) {
    sp<AMessage> msg = channel_->newMessage(DataChannel::kWhatFwdAddress);
    msg->setInt32("result", result);
    msg->setString("fwdIp", ip != nullptr ? ip : "");
    msg->setInt32("fwdPort", port);
    msg->post();
}

void ConnChannelFWD::openFwdConnection(int result, const char* ip, int port) {
    if (mode_ == CONNECT_MODE_NONE) return;
    if (ip == nullptr || port < 0) {
        __mir_log_print(MIR_LOG_ERROR, kFwdTag,
                        "ConnChannelFWD::openFwdConnection fail,ip or port is invaild");
        return;
    }
    if (result == -1) {
        channel_->onDisconnected(
            CONN_TYPE_FWD,
            static_cast<ConnErrCode>(mode_ == CONNECT_MODE_FWD_UDT   ? DC_ERR_FWD_UDT
                                     : mode_ == CONNECT_MODE_FWD_TCP ? DC_ERR_FWD_TCP
                                                                     : DC_ERR_FWD_OTHER));
        return;
    }
    if (result != 0) {
        channel_->onDisconnected(CONN_TYPE_FWD, static_cast<ConnErrCode>(DC_ERR_FWD_OTHER));
        return;
    }
    stepStartUs_ = nowUs();
    storeAddress(ip, static_cast<uint16_t>(port));
    const sp<MyUsageEnvironment>& env = channel_->service()->envir();
    int open = -1;
    if (mode_ == CONNECT_MODE_FWD_TCP) {
        connection_ = new Connection0(env, ip_, port_, id_);
        connection_->setKind(1);
        channel_->updateOpenVideProState(PROGRESS_FWD_TCP_OPENED);
    } else if (mode_ == CONNECT_MODE_FWD_UDT) {
        connection_ = new UdtConnection(env, ip_, port_, id_);
        connection_->setKind(2);
    } else {
        __mir_log_print(MIR_LOG_ERROR, kFwdTag, "id: %u, error mode: %d", id_, mode_);
    }
    // Only the peer flow counts as a client of the device: the hole keeper
    // goes on keeping the punched path while a stream runs through the
    // forwarding server, so the peer side can still take over.
    if (connection_ != nullptr) {
        open = connection_->openConnection(0);
        if (open == 1) open = 0;
    }
    if (open == 0) {
        channel_->postMessage(DataChannel::kWhatFwdConnectCheck, 100'000);
        return;
    }
    stopChnConnecting();
    if (open == -1)
        channel_->onDisconnected(CONN_TYPE_FWD, static_cast<ConnErrCode>(FLOW_OPEN_FAILED));
    channel_->onDisconnected(CONN_TYPE_FWD, tevo_get_errcode(-open));
}

void ConnChannelFWD::onChnConnectedCheck() {
    if (mode_ == CONNECT_MODE_NONE || connection_ == nullptr) return;
    if (!budgetLeft()) {
        onChnConnectFailed(static_cast<ConnErrCode>(FLOW_FWD_CONNECT_FAILED));
        // Comes after the failure call because that call stops the flow, which reports
        // PROGRESS_FWD_STOPPED; in this order the timeout is the later state.
        channel_->updateOpenVideProState(PROGRESS_FWD_CONNECT_TIMEOUT);
        return;
    }
    const int r = connection_->waitConnected(1);
    if (r < -1) {
        channel_->postMessage(DataChannel::kWhatFwdConnectCheck, kPollMs * 1000);
        return;
    }
    if (r == 0) {
        onChnConnected();
        return;
    }
    onChnConnectFailed(tevo_get_errcode(connection_->getErrno()));
    channel_->updateOpenVideProState(PROGRESS_FWD_CONNECT_ERROR);
}

void ConnChannelFWD::onChnConnected() {
    // A helper that exists means login has already begun on this connection, so a second connected
    // report must not start another. stopChnConnecting() clears it for the next attempt.
    if (login_ != nullptr || mode_ == CONNECT_MODE_NONE) return;
    __mir_log_print(MIR_LOG_INFO, kFwdTag, "ConnChannelFWD::onChnConnected id: %u", id_);
    __mir_log_print(MIR_LOG_INFO, kFwdTag, "id: %u, ConnChannelFWD onChnConnected, usingTime:%lld",
                    id_, static_cast<long long>(nowUs() - stepStartUs_));
    afterConnect(CONN_TYPE_FWD, DataChannel::kWhatFwdLogin, kFwdTag);
}

void ConnChannelFWD::onReLogin() {
    if (mode_ == CONNECT_MODE_NONE || connection_ == nullptr) return;
    stepStartUs_ = nowUs();
    beginLogin(CONN_TYPE_FWD, DataChannel::kWhatFwdLogin, true, kFwdTag);
}

void ConnChannelFWD::onChnLogining() {
    pollLogin(CONN_TYPE_FWD, DataChannel::kWhatFwdLogin, DataChannel::kWhatFwdRelogin, kFwdTag);
}

void ConnChannelFWD::onChnConnectFailed(ConnErrCode) {
    const ConnectingFlow flow = flow_;
    stopChnConnecting();
    channel_->onConnectFailed(CONN_TYPE_FWD, flow,
                              static_cast<ConnErrCode>(FLOW_FWD_CONNECT_FAILED));
}

void ConnChannelFWD::stopChnConnecting() {
    // Read before the fields are reset, so that stopping an idle flow reports no progress state.
    const bool wasRunning = mode_ != CONNECT_MODE_NONE || connection_ != nullptr;
    // Set before the connection is dropped, so a call that comes back through decClient() already
    // finds the flow stopped.
    mode_ = CONNECT_MODE_NONE;
    flow_ = CONNECTING_FLOW_NONE;
    dropConnection();
    login_ = nullptr;
    if (wasRunning) channel_->updateOpenVideProState(PROGRESS_FWD_STOPPED);
}

void ConnChannelFWD::OpenVideProState(int value) {
    channel_->updateOpenVideProState(value);
}

void ConnChannelFWD::updateOpenVideProState(int value) {
    OpenVideProState(value);
}

}  // namespace mirado
