/*
 * Turns an application's calls on one camera connection into calls on a shared DataChannel, some
 * made directly and others through the static functions of DataChannelRequests. Create ties a new
 * data channel to an OtherDataAdapter, which carries callbacks the other way, to the application's
 * listener. The requests keep no state here: they convert arguments, take their own strong
 * reference to the channel and hand back the result they get. Release empties the channel pointer
 * first and then settles who frees the adapter, so the order of its steps matters.
 */
#include "relay/p2p/tevo_channel.h"

#include <cstring>

#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_requests.h"
#include "relay/p2p/other_data_adapter.h"
#include "relay/p2p/tevo_service.h"

using mirado::DataChannel;
using mirado::DataChannelRequests;
using mirado::FileSearchArgs;
using mirado::sp;

namespace {

// The type sendManuData puts on its payload; sendData with a type argument lets the caller choose
// another.
constexpr uint16_t kCmdManuIoCtrl = 437;
// The three download methods send the same request and differ in this number; the offset is zero
// except when continuing.
constexpr int kDownloadStart = 1;
constexpr int kDownloadStop = 2;
constexpr int kDownloadContinue = 3;

// A null string counts as empty, so user and password may be null here without strlen reading
// through a null pointer.
int length(const char* text) {
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

}  // namespace

// Returns null when the client, its service or the data channel is absent. The adapter is
// allocated after the last of these checks, so no early return has anything to free. The caller
// owns the returned object and deletes it.
TevoChannel* TevoChannel::Create(TevoClient* client, DataSourceListener* listener) {
    if (client == nullptr) return nullptr;
    sp<mirado::TevoService> service = client->service();
    if (service == nullptr) return nullptr;
    sp<DataChannel> channel = DataChannel::Create(service, service->getId());
    if (channel == nullptr) return nullptr;
    auto* adapter = new OtherDataAdapter(listener);
    channel->setDataChannelListener(adapter);
    return new TevoChannel(channel, adapter);
}

TevoChannel::TevoChannel(sp<DataChannel> channel, OtherDataAdapter* adapter)
    : channel_(std::move(channel)), adapter_(adapter) {}

// After a release that found a channel, adapter_ is null and the delete does nothing, because the
// adapter then belongs to the callback given to afterStopped.
TevoChannel::~TevoChannel() {
    release();
    delete adapter_;
}

// May be called more than once: a second call finds no channel and returns before it touches the
// adapter. The local reference keeps the data channel alive through the stop and the afterStopped
// call, although the member is already empty.
void TevoChannel::release() {
    sp<DataChannel> channel = std::move(channel_);
    channel_.clear();
    if (channel == nullptr) return;
    channel->stop();
    // The stop gives up waiting when the looper stays busy in a callback, and
    // the looper may then still call the adapter: it is freed only once the
    // looper has run the stop.
    OtherDataAdapter* adapter = adapter_;
    // Cleared before the hand-over so that the destructor cannot delete the adapter a second time.
    adapter_ = nullptr;
    // The lambda captures the adapter pointer and not this, since the TevoChannel may be gone by
    // the time it runs.
    channel->afterStopped([adapter] { delete adapter; });
}

// Every request holds the data channel for its call; a released channel
// object answers -1.
#define WITH_CHANNEL(call)                  \
    do {                                    \
        sp<DataChannel> channel = channel_; \
        if (channel == nullptr) return -1;  \
        return call;                        \
    } while (0)

int TevoChannel::setMetaData(const char* gid, const char* user, const char* password, int channelNo,
                             int streamType, int dataType) {
    WITH_CHANNEL(channel->setMetaData(gid, length(gid), user, length(user), password,
                                      length(password), channelNo, streamType, dataType));
}

// The two unnamed integers are ignored. The lengths passed on are measured from the strings, so
// user and password must end in a zero byte: "admin" goes on with length 5 whatever number came
// with it.
int TevoChannel::setMetaData2(const char* gid, unsigned short port, const char* user, int,
                              const char* password, int, int channelNo, int streamType,
                              int dataType) {
    WITH_CHANNEL(channel->setMetaData2(gid, port, user, length(user), password, length(password),
                                       channelNo, streamType, dataType));
}

// Any nonzero value switches it on, so 2 or -1 acts like 1.
int TevoChannel::setReconnectable(int on) {
    WITH_CHANNEL(channel->setReconnectable(on != 0));
}
int TevoChannel::setModeChangeable(int on) {
    WITH_CHANNEL(channel->setModeChangeable(on != 0));
}
int TevoChannel::setAliveInterval(int seconds) {
    WITH_CHANNEL(channel->setAliveInterval(seconds));
}
int TevoChannel::setAuthMode(int mode) {
    WITH_CHANNEL(channel->setAuthMode(mode));
}
int TevoChannel::setTimeout(int seconds) {
    WITH_CHANNEL(channel->setTimeout(seconds));
}
int TevoChannel::start() {
    WITH_CHANNEL(channel->start());
}

// Does without WITH_CHANNEL because a released channel counts as already stopped and gives 0, not
// -1.
int TevoChannel::stop() {
    sp<DataChannel> channel = channel_;
    return channel == nullptr ? 0 : channel->stop();
}

int TevoChannel::sendData(const void* data, unsigned int len) {
    WITH_CHANNEL(channel->sendData(static_cast<const uint8_t*>(data), len));
}
// Only the low 16 bits of len are passed on, so callers keep a payload to 65535 bytes; 65536 would
// become 0.
int TevoChannel::sendData(unsigned short type, const void* data, unsigned int len) {
    WITH_CHANNEL(channel->sendData2(type, static_cast<const uint8_t*>(data), len & 0xFFFF));
}
int TevoChannel::sendManuData(const void* data, unsigned int len) {
    WITH_CHANNEL(
        channel->sendData2(kCmdManuIoCtrl, static_cast<const uint8_t*>(data), len & 0xFFFF));
}
int TevoChannel::keepliveReq() {
    WITH_CHANNEL(channel->sendAliveReq());
}

// The data is read into a local first, so out stays untouched when the call returns -1.
int TevoChannel::getDeviceInfo(_TevoDeviceInfo* out) {
    sp<DataChannel> channel = channel_;
    if (channel == nullptr || out == nullptr) return -1;
    mirado::_TLV_V_DeviceInfo info;
    if (channel->getDeviceInfo(&info) != 0) return -1;
    // The copy is bytewise between two separately declared structs. The assertion stops the build
    // when their sizes differ, but not when fields of equal size change places, so edit both
    // together.
    static_assert(sizeof info == sizeof *out);
    std::memcpy(out, &info, sizeof *out);
    return 0;
}

// Talking starts and stops with the same command, with 1 to start and 2 to stop.
int TevoChannel::startTalking() {
    WITH_CHANNEL(DataChannelRequests::sendTalkCmd(channel, 1));
}
int TevoChannel::stopTalking() {
    WITH_CHANNEL(DataChannelRequests::sendTalkCmd(channel, 2));
}
int TevoChannel::sendAudioData(int stamp, const void* audio, unsigned int len) {
    WITH_CHANNEL(DataChannelRequests::sendAudioData(channel, stamp,
                                                    static_cast<const signed char*>(audio), len));
}
int TevoChannel::sendAudioData2(const void* audio, unsigned int len) {
    WITH_CHANNEL(DataChannelRequests::sendTalkOfAudioData(channel, static_cast<const char*>(audio),
                                                          static_cast<int>(len)));
}
int TevoChannel::sendVideoData2(int isIFrame, const char* data, int len) {
    WITH_CHANNEL(DataChannelRequests::sendTalkOfVideoData(channel, 0, isIFrame, data, len));
}
int TevoChannel::sendAudioDataByManu(const void* manu, unsigned int manuLength, const void* audio,
                                     unsigned int len) {
    WITH_CHANNEL(DataChannelRequests::sendAudioDataByManu(
        channel, static_cast<const signed char*>(manu), manuLength,
        static_cast<const signed char*>(audio), len));
}
int TevoChannel::sendPTZCmd(int code, int value) {
    WITH_CHANNEL(DataChannelRequests::sendPTZCmd(channel, code, value));
}
int TevoChannel::sendPTZCmd(int code, int a, int b, int c, int d) {
    WITH_CHANNEL(DataChannelRequests::sendPTZCmd(channel, code, a, b, c, d));
}

// The thirteen values after t fill FileSearchArgs by position, so their order here must match the
// struct.
int TevoChannel::searchRemoteFile(unsigned long long t, int a2, int a3, int a4, int a5, int a6,
                                  int a7, int a8, int a9, int a10, int a11, int a12, int a13,
                                  int a14) {
    const FileSearchArgs args = {a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14};
    WITH_CHANNEL(DataChannelRequests::searchRemoteFile(channel, t, args));
}

// The parameter names skip a7 and a8, which are fixed at 0, while a13 and a14 are fixed at 59. In
// the order searchRemoteFileByTime uses for the same struct, these are the last two values of the
// start and of the end.
int TevoChannel::searchRemoteFile(unsigned long long t, int a2, int a3, int a4, int a5, int a6,
                                  int a9, int a10, int a11, int a12) {
    return searchRemoteFile(t, a2, a3, a4, a5, a6, 0, 0, a9, a10, a11, a12, 59, 59);
}

// Fills the struct with kind, six start values and six end values, but sends it through
// searchRemoteFile2. The pointers f and e look into the by-value parameters, which live until the
// method returns.
int TevoChannel::searchRemoteFileByTime(unsigned long long t, int kind, _TevoDateTime from,
                                        _TevoDateTime to) {
    const int* f = from.values;
    const int* e = to.values;
    const FileSearchArgs args = {kind, f[0], f[1], f[2], f[3], f[4], f[5],
                                 e[0], e[1], e[2], e[3], e[4], e[5]};
    WITH_CHANNEL(DataChannelRequests::searchRemoteFile2(channel, t, args));
}

int TevoChannel::remoteFileRequest(const char* name) {
    WITH_CHANNEL(DataChannelRequests::remoteFileRequest(channel, name));
}
int TevoChannel::remoteFileRequestByTime(_TevoDateTime at) {
    const int* v = at.values;
    WITH_CHANNEL(
        DataChannelRequests::remoteFileRequest2(channel, v[0], v[1], v[2], v[3], v[4], v[5]));
}
int TevoChannel::remoteFileCtrlRequest(int ctrl, int b, int c, int d) {
    WITH_CHANNEL(DataChannelRequests::remoteFileCtrlRequest(channel, ctrl, b, c, d));
}
int TevoChannel::remoteFileCtrlRequestByTime(int ctrl, int b, int c, int d) {
    WITH_CHANNEL(DataChannelRequests::remoteFileCtrlRequest2(channel, ctrl, b, c, d));
}
int TevoChannel::getPlayBackVersion() {
    WITH_CHANNEL(DataChannelRequests::getPlayBackVersion(channel));
}
int TevoChannel::startDownloadFile(const char* name) {
    WITH_CHANNEL(DataChannelRequests::downloadFile(channel, name, kDownloadStart, 0, 0, 0));
}
int TevoChannel::stopDownloadFile(const char* name) {
    WITH_CHANNEL(DataChannelRequests::downloadFile(channel, name, kDownloadStop, 0, 0, 0));
}
int TevoChannel::continueDownloadFile(const char* name, int offset) {
    WITH_CHANNEL(DataChannelRequests::downloadFile(channel, name, kDownloadContinue, offset, 0, 0));
}
int TevoChannel::PanoFileDownload(const char* name) {
    WITH_CHANNEL(DataChannelRequests::panoFileDownload(channel, name));
}

// Sends its body straight through sendData2, not through DataChannelRequests. The body is a local
// that must outlive the call, as sendData2 receives a pointer into it.
int TevoChannel::operatorChangeStreamMode(int a, int b) {
    const mirado::RequestBody body = mirado::changeStreamModeBody(a, b);
    WITH_CHANNEL(channel->sendData2(mirado::kCmdChangeStreamMode, body.data(), body.size()));
}
int TevoChannel::switchStream(int value, int type) {
    WITH_CHANNEL(DataChannelRequests::switchStream(channel, value, type));
}
int TevoChannel::changeLoginPasswd(const char* a, const char* b, const char* c) {
    WITH_CHANNEL(DataChannelRequests::changeLoginPasswd(channel, a, b, c));
}
int TevoChannel::changeLockPasswd(const char* a, const char* b) {
    WITH_CHANNEL(DataChannelRequests::changeLockPasswd(channel, a, b));
}
int TevoChannel::optLockReq(int a, char* b, int c, int d) {
    WITH_CHANNEL(DataChannelRequests::lockReq(channel, a, b, c, d));
}
