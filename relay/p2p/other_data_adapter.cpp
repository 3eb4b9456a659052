/*
 * Turns the callbacks of a data channel into calls on the application's listener. A callback makes
 * at most one call on listener_, in the caller's thread and before it returns, and payload
 * pointers are handed on without copying the bytes. Beyond plain forwarding, the code filters and
 * decodes IOCtrls, moves manufacturer data behind the frame fields and packs fourteen by-time
 * values into two records. The adapter holds no state but the listener pointer, so no callback
 * depends on an earlier one.
 */
#include "relay/p2p/other_data_adapter.h"

#include <cstring>

namespace {

// IOCtrl types the channel uses among itself, and the operator reply.
constexpr uint16_t kIoCtrlChannelReady = 1229;
constexpr uint16_t kIoCtrlChannelInternal = 1230;
constexpr uint16_t kIoCtrlOperatorResp = 1072;

// Three empty overrides are enough to create an object; the remaining callbacks keep the bodies
// they inherit from DataSourceListener. A new pure virtual function in that interface needs an
// override here as well, or silentListener() no longer compiles.
class SilentListener : public DataSourceListener {
  public:
    void onConnected(int, const char*, unsigned short) override {}
    void onDisconnected(int) override {}
    void onAuthorized(int, int) override {}
};

// One object serves all adapters built without a listener. It is created on the first call, once
// even if several threads arrive together, and adds no fields that they could share.
DataSourceListener* silentListener() {
    static SilentListener silent;
    return &silent;
}

}  // namespace

// Null is replaced here, once, so the forwarding methods can call listener_ without a check. The
// pointer is fixed from then on, and the listener must outlive the last callback.
OtherDataAdapter::OtherDataAdapter(DataSourceListener* listener)
    : listener_(listener != nullptr ? listener : silentListener()) {}

void OtherDataAdapter::onConnecting(mirado::DataChannel*) {
    listener_->onConnecting();
}
void OtherDataAdapter::onConnected(int mode, const char* ip, uint16_t port) {
    listener_->onConnected(mode, ip, port);
}
void OtherDataAdapter::onModeChanged(int mode, const char* ip, uint16_t port) {
    listener_->onModeChanged(mode, ip, port);
}
void OtherDataAdapter::onDisconnected(int errcode) {
    listener_->onDisconnected(errcode);
}
void OtherDataAdapter::onAuthorized(int loginRs, int loginPermit) {
    listener_->onAuthorized(loginRs, loginPermit);
}
void OtherDataAdapter::onDataRate(uint32_t bytesPerSecond) {
    listener_->onDataRate(bytesPerSecond);
}
void OtherDataAdapter::onReConnecting() {
    listener_->onReConnecting();
}
void OtherDataAdapter::onAVStreamFormat(void* format, uint32_t length) {
    listener_->onAVStreamFormat(format, length);
}
void OtherDataAdapter::onAudioData(const void* data, uint32_t length, uint32_t timestamp) {
    listener_->onAudioData(data, length, timestamp);
}
// The frame bytes are not copied, and nothing here extends how long the pointer stays valid.
void OtherDataAdapter::onVideoData(const void* data, uint32_t length, uint32_t frameIndex,
                                   uint32_t timestamp, int isIFrame) {
    listener_->onVideoData(data, length, frameIndex, timestamp, isIFrame);
}

void OtherDataAdapter::onIOCtrl(uint16_t type, const void* data, uint16_t length) {
    // The channel's own types end here with their payload unread. This has to stand before the
    // general forward at the end, or the application would see them.
    if (type == kIoCtrlChannelReady || type == kIoCtrlChannelInternal) return;
    if (type == kIoCtrlOperatorResp) {
        // A null or too short payload still produces a reply, with value 0. The bytes are read in
        // host order, so 07 00 00 00 gives 7 on a little-endian machine; memcpy is used because
        // data need not be aligned for an int32_t.
        int32_t value = 0;
        if (data != nullptr && length >= sizeof value) std::memcpy(&value, data, sizeof value);
        // The first argument is fixed at 1 and the last at null; only the value comes from the
        // packet, and bytes after the fourth are ignored. The return keeps the reply from also
        // arriving as a plain IOCtrl.
        listener_->onOperatorResp(1, value, nullptr);
        return;
    }
    listener_->onIOCtrl(type, data, length);
}

void OtherDataAdapter::onKeepliveResp(int value) {
    listener_->onKeepliveResp(value);
}
void OtherDataAdapter::onTalkingResp(int result, int audioCodec, int channels, int sampleRate,
                                     int bitsPerSample, int action) {
    listener_->onTalkingResp(result, audioCodec, channels, sampleRate, bitsPerSample, action);
}
void OtherDataAdapter::onVideoConnResp(int a, int b, int c) {
    listener_->onVideoConnResp(a, b, c);
}
void OtherDataAdapter::onVideoDataManu(const void* video, uint32_t length, const void* manu,
                                       uint32_t manuLength, uint32_t frameIndex, uint32_t timestamp,
                                       int isIFrame) {
    // The manufacturer pair moves from third place to the end: (v, 1, m, 2, 4, 500, 1) goes out as
    // (v, 1, 4, 500, 1, m, 2). The lengths, frame index and timestamp are all uint32_t, so the
    // compiler would not notice two of them swapped.
    listener_->onVideoDataManu(video, length, frameIndex, timestamp, isIFrame, manu, manuLength);
}
void OtherDataAdapter::onAudioDataManu(const void* audio, uint32_t length, const void* manu,
                                       uint32_t manuLength, uint32_t timestamp) {
    // The same move as for video, but with no frame index or I-frame flag: the timestamp comes
    // forward and the manufacturer pair goes last.
    listener_->onAudioDataManu(audio, length, timestamp, manu, manuLength);
}
void OtherDataAdapter::onIOCtrlByManu(const void* data, uint16_t length) {
    listener_->onIOCtrlByManu(data, length);
}
void OtherDataAdapter::onRemoteFileSearchResp(int result, int count) {
    listener_->onRemoteFileSearchResp(result, count);
}
void OtherDataAdapter::onRemoteFileSearchItem(const char* name, int v0, int v1, int v2, int v3,
                                              int v4, int v5, int v6, int v7, int v8, int v9,
                                              int v10, int v11, int v12, int v13, int v14,
                                              int v15) {
    listener_->onRemoteFileSearchItem(name, v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12,
                                      v13, v14, v15);
}
void OtherDataAdapter::onRemoteFileResp(int kind, int result, int value) {
    listener_->onRemoteFileResp(kind, result, value);
}
void OtherDataAdapter::onRemoteFileEOF() {
    listener_->onRemoteFileEOF();
}
void OtherDataAdapter::onRemoteFileCtrlResp(int a, int b) {
    listener_->onRemoteFileCtrlResp(a, b);
}
void OtherDataAdapter::onRemoteFileSearchResp2(int result, int count) {
    listener_->onRemoteFileSearchRespByTime(result, count);
}

void OtherDataAdapter::onRemoteFileSearchItem2(int v0, int v1, int v2, int v3, int v4, int v5,
                                               int v6, int v7, int v8, int v9, int v10, int v11,
                                               int v12, int v13, int v14) {
    // v0 stands alone; v1 to v7 fill the first record and v8 to v14 the second, in the order
    // received. The outer braces are for the struct, the inner ones for the array in it. No value
    // is range-checked.
    const _TevoDateTime from = {{v1, v2, v3, v4, v5, v6, v7}};
    const _TevoDateTime to = {{v8, v9, v10, v11, v12, v13, v14}};
    // Both records are passed by value, so the listener does not depend on these locals after the
    // call.
    listener_->onRemoteFileSearchItemByTime(v0, from, to);
}

void OtherDataAdapter::onRemoteFileCtrlResp2(int a, int b) {
    listener_->onRemoteFileCtrlRespByTime(a, b);
}
void OtherDataAdapter::onRemoteFileResp2(int kind, int result, int value) {
    listener_->onRemoteFileRespByTime(kind, result, value);
}
void OtherDataAdapter::onEndofPlaybackRequest2(int value) {
    listener_->onEndofPlaybackRequestByTime(value);
}
void OtherDataAdapter::onGetPlayBackVersionRsp(int a, int b) {
    listener_->onGetPlayBackVersionRsp(a, b);
}
void OtherDataAdapter::onDownloadResp(int a, int b) {
    listener_->onDownloadResp(a, b);
}
void OtherDataAdapter::onDownloadData(void* data, int length) {
    listener_->onDownloadData(data, length);
}
void OtherDataAdapter::onDownloadDataInfo(int a, int b) {
    listener_->onDownloadDataInfo(a, b);
}
void OtherDataAdapter::onDownloadEOF(int value) {
    listener_->onDownloadEOF(value);
}
void OtherDataAdapter::onSwitchStreamResp(void* data, int length) {
    listener_->onSwitchStreamResp(data, length);
}
void OtherDataAdapter::onPanoFileDownload(int a, int b, char* c, char* d, int e) {
    listener_->onPanoFileDownload(a, b, c, d, e);
}
void OtherDataAdapter::onChangePwdResp(int a, int b) {
    listener_->onChangePwdResp(a, b);
}
void OtherDataAdapter::onOptLockResp(int a, int b) {
    listener_->onOptLockResp(a, b);
}
void OtherDataAdapter::onCallBackJson(char* json) {
    listener_->onCallBackJson(json);
}
