#include "relay/p2p/tevo_device.h"

#include <cerrno>
#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/foundation/mir_log.h"
#include "relay/net/fixed_text.h"
#include "relay/net/print_flag.h"

namespace mirado {

namespace {
constexpr const char* kTag = "TevoDevice";

// Copies at most size bytes of text into out, always terminated.
void copyOut(char* out, long size, const char* text) {
    // Lets callers pass null for an address they do not want. It also keeps a negative size from
    // turning into a huge size_t in the cast below.
    if (out == nullptr || size <= 0) return;
    copyTextField(out, static_cast<size_t>(size), text);
}

// Whole seconds, rounded down: 1999999 microseconds give 1.
int64_t nowSeconds() {
    return GetClock().nowUs() / 1'000'000;
}

// CONNECT_MODE_LAN_UDT is not among these, so a pre-connect result stored with that mode is not
// handed out by haveUDPPreConnectRs.
bool isUdpMode(ConnectMode mode) {
    return mode == CONNECT_MODE_UDP_PRIVATE || mode == CONNECT_MODE_PUNCH_1 ||
           mode == CONNECT_MODE_PUNCH_2;
}
}  // namespace

// Maps an errno value. Any value not listed, 0 included, becomes CONN_ERR_SOCKET.
ConnErrCode tevo_get_errcode(int error) {
    switch (error) {
        case ENETUNREACH:
            return CONN_ERR_NET_UNREACH;
        case ETIMEDOUT:
            return CONN_ERR_TIMED_OUT;
        case ECONNREFUSED:
            return CONN_ERR_REFUSED;
        case EHOSTUNREACH:
            return CONN_ERR_HOST_UNREACH;
        default:
            return CONN_ERR_SOCKET;
    }
}

sp<TevoDevice> TevoDevice::Create(const char* id) {
    if (id == nullptr || *id == '\0') return nullptr;
    return sp<TevoDevice>(new TevoDevice(id));
}

TevoDevice::TevoDevice(const char* id) {
    // Longer identifiers are cut, so two that share their first 32 characters end up with the same
    // text.
    copyTextField(id_, sizeof id_, id);
}

bool TevoDevice::isIPMode() const {
    return strcmp(id_, "0") == 0;
}

// States -1, 0, -2 give a count of 2, and a following 1 brings it back to 0. The count is a plain
// int, which is why writers need the service mutex.
void TevoDevice::setDevState(int state) {
    state_.store(state);
    if (state < 0)
        ++negativeStates_;
    else if (state > 0)
        negativeStates_ = 0;
}

void TevoDevice::setNextFlow(SearchFlow next) {
    // The old flow must be saved before it is overwritten. These are two separate stores, so a
    // reader without the service mutex may see the same flow in both.
    previousFlow_.store(currentFlow_.load());
    currentFlow_.store(next);
}

// Right after a step out of SEARCH_FLOW_ENDED the previous flow is still the ended one, so this
// stays false until one more setNextFlow.
bool TevoDevice::diffFlow() const {
    return !isIPMode() && previousFlow_.load() <= SEARCH_FLOW_SEARCHING_4 &&
           currentFlow_.load() < SEARCH_FLOW_ENDED;
}

bool TevoDevice::reconnLBS() const {
    // With the state at -2, counts 1 to 6 give false, true, true, false, false, true. Other
    // negative states count too.
    return state_.load() == -2 && (negativeStates_ == 2 || negativeStates_ % 3 == 0);
}

void TevoDevice::setLanDevice(bool inLan, const sp<LanDevice>& record) {
    std::lock_guard<std::mutex> hold(lock_);
    inLan_ = inLan;
    lanRecord_ = record;
}

void TevoDevice::resetLanDevice() {
    std::lock_guard<std::mutex> hold(lock_);
    // The record stays and getLanDevice still hands it out, but getLanDeviceAddr refuses while the
    // flag is clear.
    inLan_ = false;
}

void TevoDevice::getLanDevice(bool* inLan, sp<LanDevice>* record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inLan != nullptr) *inLan = inLan_;
    if (record != nullptr) *record = lanRecord_;
}

int TevoDevice::getLanDeviceAddr(ConnectMode mode, char* address, unsigned long size,
                                 uint16_t& port) {
    std::lock_guard<std::mutex> hold(lock_);
    // On failure neither address nor port is touched.
    if (!inLan_ || lanRecord_ == nullptr) return -1;
    copyOut(address, static_cast<long>(size), lanRecord_->address);
    port = mode == CONNECT_MODE_LAN_UDT ? lanRecord_->udpPort : lanRecord_->tcpPort;
    return 0;
}

void TevoDevice::setUDPPreConnectRs(const sp<Connection1>& socket, ConnectMode mode,
                                    const char* address, uint16_t port) {
    preConnectSocket_ = socket;
    preConnectMode_ = mode;
    preConnectPort_ = port;
    copyTextField(preConnectAddress_, sizeof preConnectAddress_, address);
}

void TevoDevice::setTCPPreConnectRs(ConnectMode mode, const char* address, uint16_t port) {
    // Drops a socket left by an earlier UDP result; haveUDPPreConnection ignores the mode and
    // would otherwise still hand it out.
    preConnectSocket_ = nullptr;
    preConnectMode_ = mode;
    preConnectPort_ = port;
    copyTextField(preConnectAddress_, sizeof preConnectAddress_, address);
}

bool TevoDevice::haveUDPPreConnectRs(sp<Connection1>* socket, ConnectMode& mode, char* address,
                                     int size, uint16_t& port) {
    // Checked before anything is written. After resetUDPConn the socket is still there, but its
    // mode no longer counts as UDP, so this returns false.
    if (!haveUDPPreConnectRs2()) return false;
    if (socket != nullptr) *socket = preConnectSocket_;
    mode = preConnectMode_;
    port = preConnectPort_;
    copyOut(address, size, preConnectAddress_);
    return true;
}

bool TevoDevice::haveUDPPreConnectRs2() const {
    return isUdpMode(preConnectMode_) && preConnectSocket_ != nullptr;
}

bool TevoDevice::haveTCPPreConnectRs(ConnectMode& mode, char* address, int size, uint16_t& port) {
    if (preConnectMode_ != CONNECT_MODE_TCP || preConnectPort_ == 0) return false;
    mode = CONNECT_MODE_TCP;
    port = preConnectPort_;
    copyOut(address, size, preConnectAddress_);
    return true;
}

bool TevoDevice::haveUDPPreConnection(sp<Connection1>* socket) {
    // Written even when there is no socket, so the caller's pointer becomes null, unlike in
    // haveUDPPreConnectRs.
    if (socket != nullptr) *socket = preConnectSocket_;
    return preConnectSocket_ != nullptr;
}

void TevoDevice::clearPreConnection() {
    // Address and port keep their old values; with this mode both the UDP and the TCP query return
    // false, so they are not handed out.
    preConnectMode_ = CONNECT_MODE_NONE;
    preConnectSocket_ = nullptr;
}

void TevoDevice::setDevEncType(int type) {
    // This is the int overload: setDevEncType(1) lands here, while setDevEncType(true) sets the
    // separate encrypted_ flag.
    if (type >= 0 && type <= 2) encType_.store(type);
}

void TevoDevice::setEncCfg(int index1, int index2, int value, int type) {
    if (index1 < 0 || index1 > 14) {
        if (logPrint()) MIR_LOGE(kTag, "enc cgf is err,index1 = %d", index1);
        return;
    }
    if (index2 < 0 || index2 > 14) {
        if (logPrint()) MIR_LOGE(kTag, "enc cgf is err,index2 = %d", index2);
        return;
    }
    if (value < 3 || value > 6) {
        if (logPrint()) MIR_LOGE(kTag, "enc cgf is err,value = %d", value);
        return;
    }
    if (type < 1 || type > 3) {
        if (logPrint()) MIR_LOGE(kTag, "enc cgf is err,type = %d", type);
        return;
    }
    // Reached only when all four values passed, and they are stored under one lock. A rejected
    // call therefore leaves the earlier configuration whole.
    std::lock_guard<std::mutex> hold(lock_);
    encIndex1_ = index1;
    encIndex2_ = index2;
    encValue_ = value;
    encCfgType_ = type;
}

void TevoDevice::clearEncCfg() {
    std::lock_guard<std::mutex> hold(lock_);
    encIndex1_ = encIndex2_ = encValue_ = encCfgType_ = 0;
}

// Before the first accepted setEncCfg all four are 0. A value or type of 0 is outside the accepted
// ranges and so means that nothing was set.
void TevoDevice::getEncCfg(int& index1, int& index2, int& value, int& type) {
    std::lock_guard<std::mutex> hold(lock_);
    index1 = encIndex1_;
    index2 = encIndex2_;
    value = encValue_;
    type = encCfgType_;
}

bool TevoDevice::getUpnpInfo(char* address, int& port) {
    std::lock_guard<std::mutex> hold(lock_);
    // The port starts at -1, which marks "nothing stored"; port 0 counts as present.
    if (address == nullptr || upnpPort_ < 0) return false;
    // Copies the whole array, so the caller's buffer must hold kAddressSize (128) bytes.
    memcpy(address, upnpAddress_, sizeof upnpAddress_);
    port = upnpPort_;
    return true;
}

void TevoDevice::setUpnpInfo(const char* address, int port) {
    if (address == nullptr || port < 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    copyTextField(upnpAddress_, sizeof upnpAddress_, address);
    upnpPort_ = port;
}

void TevoDevice::setDevLbsTime(int time) {
    std::lock_guard<std::mutex> hold(lock_);
    lbsTime_ = time;
    lbsTimeStampS_ = nowSeconds();
    haveLbsTime_ = true;
}

int TevoDevice::getDevLbsTime() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!haveLbsTime_) return -1;
    // The value keeps counting: 100 set at second 50 reads as 107 at second 57. Both times are
    // rounded down, so the result can be up to a second off.
    return lbsTime_ + static_cast<int>(nowSeconds() - lbsTimeStampS_);
}

void TevoDevice::getPushSvrInfo(tagPushSvrInfo& out) {
    std::lock_guard<std::mutex> hold(lock_);
    out = push_;
}

void TevoDevice::addPushServerInfo(const tagPushSvrInfo& info) {
    std::lock_guard<std::mutex> hold(lock_);
    push_ = info;
    // The struct is copied as it came, so the last byte is forced to zero: at most 31 characters
    // of the address remain.
    push_.address[sizeof push_.address - 1] = '\0';
}

void TevoDevice::setNonPushServerInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    // There is no have-flag for this record; an empty address and port 0 are what a reader then
    // gets.
    push_ = tagPushSvrInfo{};
}

void TevoDevice::setDevFunList(const char* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> hold(lock_);
    // An empty text clears the list, whereas a null one leaves it as it was.
    copyTextField(funList_, sizeof funList_, text);
}

bool TevoDevice::getDevFunList(char* out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (out == nullptr) return false;
    // Copies all 1024 bytes even when the list is empty, so out holds an empty text on that false
    // result.
    memcpy(out, funList_, sizeof funList_);
    return funList_[0] != '\0';
}

void TevoDevice::setZelSvrInfo(bool have, const sp<ZelSvrInfo>& record) {
    std::lock_guard<std::mutex> hold(lock_);
    haveZelSvr_ = have;
    zelSvr_ = record;
}

void TevoDevice::getZelSvrInfo(bool* have, sp<ZelSvrInfo>* record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (have != nullptr) *have = haveZelSvr_;
    if (record != nullptr) *record = zelSvr_;
}

bool TevoDevice::haveZelSvrInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    return haveZelSvr_;
}

void TevoDevice::setNonZelSvrInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    haveZelSvr_ = false;
    // Gives up the reference too, unlike resetLanDevice, which keeps its record.
    zelSvr_ = nullptr;
}

void TevoDevice::setDevConnInfo(bool have, const sp<DevConnInfo>& record) {
    std::lock_guard<std::mutex> hold(lock_);
    haveConn_ = have;
    conn_ = record;
}

void TevoDevice::getDevConnInfo(bool* have, sp<DevConnInfo>* record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (have != nullptr) *have = haveConn_;
    if (record != nullptr) *record = conn_;
}

bool TevoDevice::haveDevConnInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    return haveConn_;
}

void TevoDevice::setNonDevConnInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    haveConn_ = false;
    conn_ = nullptr;
}

void TevoDevice::setFwdSvrInfo(bool have, const sp<DevConnInfo>& record) {
    std::lock_guard<std::mutex> hold(lock_);
    haveFwdSvr_ = have;
    fwdSvr_ = record;
}

void TevoDevice::getFwdSvrInfo(bool* have, sp<DevConnInfo>* record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (have != nullptr) *have = haveFwdSvr_;
    if (record != nullptr) *record = fwdSvr_;
}

bool TevoDevice::haveFwdSvrInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    return haveFwdSvr_;
}

void TevoDevice::setNonFwdSvrInfo() {
    std::lock_guard<std::mutex> hold(lock_);
    // Queued records in fwdSvrList_ are not affected; getFwdSvrInfoWithList goes on handing them
    // out.
    haveFwdSvr_ = false;
    fwdSvr_ = nullptr;
}

void TevoDevice::setFwdSvrInfoWithList(bool have, const sp<DevConnInfo>& record) {
    std::lock_guard<std::mutex> hold(lock_);
    // The flag is shared with setFwdSvrInfo but the record goes to the list only, so getFwdSvrInfo
    // can report true with a null or older record.
    haveFwdSvr_ = have;
    fwdSvrList_.push_back(record);
}

// Works as a queue: after A and B were added, the calls give A, then B, then *have false. The
// answer depends on the list and not on haveFwdSvr_. An empty list leaves *record untouched, and a
// null record pointer still uses up an entry.
void TevoDevice::getFwdSvrInfoWithList(bool* have, sp<DevConnInfo>* record) {
    std::lock_guard<std::mutex> hold(lock_);
    const bool any = !fwdSvrList_.empty();
    if (have != nullptr) *have = any;
    if (!any) return;
    if (record != nullptr) *record = fwdSvrList_.front();
    fwdSvrList_.erase(fwdSvrList_.begin());
}

void TevoDevice::setFwdUdtInfo(int requestId, const tagFwdUdtInfo& info) {
    std::lock_guard<std::mutex> hold(lock_);
    // A later push with the same request id replaces the earlier one. Reading does not remove it.
    fwdUdt_[requestId] = info;
}

bool TevoDevice::getFwdUdtInfo(int requestId, tagFwdUdtInfo* out) {
    if (out == nullptr) return false;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = fwdUdt_.find(requestId);
    if (found == fwdUdt_.end()) return false;
    *out = found->second;
    return true;
}

void TevoDevice::setPunchRecord(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared first so that a short record leaves no old tail: after 10 bytes, bytes 10 to 87 are
    // zero. Null bytes just clear it, and anything past 88 is cut.
    memset(punch_, 0, sizeof punch_);
    if (bytes != nullptr) memcpy(punch_, bytes, length < sizeof punch_ ? length : sizeof punch_);
}

void TevoDevice::getPunchRecord(uint8_t* out88) {
    if (out88 == nullptr) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Always writes 88 bytes, all zero until a record is stored; the caller must provide that much
    // room.
    memcpy(out88, punch_, sizeof punch_);
}

}  // namespace mirado
