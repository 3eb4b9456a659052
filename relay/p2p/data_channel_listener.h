// OnDataChannelListener: what a data channel tells its application. The
// application overrides every operation; all of them are called on the
// channel's looper thread, never with a lock of the channel held, so a
// callback may call stop, sendData or any request of its channel.
//
// Frame and reply data passed in are valid only during the call.
#pragma once

#include <cstdint>

namespace mirado {

class DataChannel;

// All but two operations are pure virtual, so adding another pure one breaks the build of each
// implementer until it is overridden.
class OnDataChannelListener {
  public:
    virtual ~OnDataChannelListener() = default;

    virtual void onConnecting(DataChannel* channel) = 0;
    virtual void onConnected(int mode, const char* ip, uint16_t port) = 0;
    virtual void onModeChanged(int mode, const char* ip, uint16_t port) = 0;
    virtual void onDisconnected(int errcode) = 0;
    virtual void onAuthorized(int loginRs, int loginPermit) = 0;
    virtual void onDataRate(uint32_t bytesPerSecond) = 0;
    virtual void onReConnecting() = 0;
    // Can come more than once: when the camera sends a format, when a playback reply rewrites it,
    // and after a listener change. An implementation must accept a repeated format.
    virtual void onAVStreamFormat(void* format, uint32_t length) = 0;
    // The stamp holds only 32 bits and can wrap, so compare two stamps by their unsigned
    // difference.
    virtual void onAudioData(const void* data, uint32_t length, uint32_t timestamp) = 0;
    // The first frame after a login, a buffer reset or a listener change is an I-frame. Later
    // indexes may still skip numbers, since a gap is not hidden from the listener.
    virtual void onVideoData(const void* data, uint32_t length, uint32_t frameIndex,
                             uint32_t timestamp, int isIFrame) = 0;
    virtual void onIOCtrl(uint16_t type, const void* data, uint16_t length) = 0;
    virtual void onKeepliveResp(int value) = 0;
    // The result is 1 for success and -1 for failure. Numbers missing from a JSON reply are passed
    // as 0, so check them before setting up audio.
    virtual void onTalkingResp(int result, int audioCodec, int channels, int sampleRate,
                               int bitsPerSample, int action) = 0;
    virtual void onVideoConnResp(int a, int b, int c) = 0;
    // Called in place of onVideoData when manufacturer data came with the frame. The time stamp is
    // the camera's raw one, not the stream time, so the two must not be mixed.
    virtual void onVideoDataManu(const void* video, uint32_t length, const void* manu,
                                 uint32_t manuLength, uint32_t frameIndex, uint32_t timestamp,
                                 int isIFrame) = 0;
    // The stamp is raw here too, unlike the one of onAudioData.
    virtual void onAudioDataManu(const void* audio, uint32_t length, const void* manu,
                                 uint32_t manuLength, uint32_t timestamp) = 0;
    virtual void onIOCtrlByManu(const void* data, uint16_t length) = 0;
    virtual void onRemoteFileSearchResp(int result, int count) = 0;
    virtual void onRemoteFileSearchItem(const char* name, int v0, int v1, int v2, int v3, int v4,
                                        int v5, int v6, int v7, int v8, int v9, int v10, int v11,
                                        int v12, int v13, int v14, int v15) = 0;
    // The kind tells which reply arrived: 1 for TLV 337, 2 for TLV 1000.
    virtual void onRemoteFileResp(int kind, int result, int value) = 0;
    virtual void onRemoteFileEOF() = 0;
    virtual void onRemoteFileCtrlResp(int a, int b) = 0;
    virtual void onRemoteFileSearchResp2(int result, int count) = 0;
    virtual void onRemoteFileSearchItem2(int v0, int v1, int v2, int v3, int v4, int v5, int v6,
                                         int v7, int v8, int v9, int v10, int v11, int v12, int v13,
                                         int v14) = 0;
    virtual void onRemoteFileCtrlResp2(int a, int b) = 0;
    virtual void onRemoteFileResp2(int kind, int result, int value) = 0;
    virtual void onEndofPlaybackRequest2(int value) = 0;
    virtual void onGetPlayBackVersionRsp(int a, int b) = 0;
    virtual void onDownloadResp(int a, int b) = 0;
    virtual void onDownloadData(void* data, int length) = 0;
    virtual void onDownloadDataInfo(int a, int b) = 0;
    virtual void onDownloadEOF(int value) = 0;
    // Reached only by a reply of the expected length; others are skipped without a call.
    virtual void onSwitchStreamResp(void* data, int length) = 0;
    virtual void onOpenVideoProcess(int) {}
    virtual void onPanoFileDownload(int a, int b, char* c, char* d, int e) = 0;
    virtual void onChangePwdResp(int a, int b) = 0;
    virtual void onOptLockResp(int a, int b) = 0;
    virtual void onPrivateProtocolResp(char*, int) {}
    virtual void onCallBackJson(char* json) = 0;
};

}  // namespace mirado
