// Test helper: an OnDataChannelListener that records every call as an
// Event (name, integer arguments, data bytes), for tests of the stream
// parser and the data channel. Calls may come from the channel's looper
// while a test thread reads: every access takes the listener's mutex.
// Optional hooks run inside a callback (to call back into the channel).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/p2p/data_channel_listener.h"

namespace mirado {

struct ListenerEvent {
    std::string name;
    std::vector<long long> ints;
    std::vector<uint8_t> bytes;
};

class ChannelRecorder : public OnDataChannelListener {
  public:
    std::vector<ListenerEvent> events() const;
    // The events of one name, in order.
    std::vector<ListenerEvent> named(const std::string& name) const;
    size_t count(const std::string& name) const { return named(name).size(); }
    void clear();
    // Waits up to timeoutMs of real time until pred(events) holds; pred runs
    // with the recorder locked, so it must use only its argument.
    bool waitFor(const std::function<bool(const std::vector<ListenerEvent>&)>& pred,
                 int timeoutMs = 10000) const;
    bool waitForCount(const std::string& name, size_t n, int timeoutMs = 10000) const;

    // Runs inside the named callback after it is recorded.
    void setHook(const std::string& name, std::function<void(const ListenerEvent&)> hook);
    // Video and audio payloads are recorded only while this is set (the
    // benchmark-like tests count frames without copying them).
    void keepPayloads(bool keep);

    void onConnecting(DataChannel*) override;
    void onConnected(int mode, const char* ip, uint16_t port) override;
    void onModeChanged(int mode, const char* ip, uint16_t port) override;
    void onDisconnected(int errcode) override;
    void onAuthorized(int loginRs, int loginPermit) override;
    void onDataRate(uint32_t bytesPerSecond) override;
    void onReConnecting() override;
    void onAVStreamFormat(void* format, uint32_t length) override;
    void onAudioData(const void* data, uint32_t length, uint32_t timestamp) override;
    void onVideoData(const void* data, uint32_t length, uint32_t frameIndex, uint32_t timestamp,
                     int isIFrame) override;
    void onIOCtrl(uint16_t type, const void* data, uint16_t length) override;
    void onKeepliveResp(int value) override;
    void onTalkingResp(int result, int audioCodec, int channels, int sampleRate, int bitsPerSample,
                       int action) override;
    void onVideoConnResp(int a, int b, int c) override;
    void onVideoDataManu(const void* video, uint32_t length, const void* manu, uint32_t manuLength,
                         uint32_t frameIndex, uint32_t timestamp, int isIFrame) override;
    void onAudioDataManu(const void* audio, uint32_t length, const void* manu, uint32_t manuLength,
                         uint32_t timestamp) override;
    void onIOCtrlByManu(const void* data, uint16_t length) override;
    void onRemoteFileSearchResp(int result, int count) override;
    void onRemoteFileSearchItem(const char* name, int v0, int v1, int v2, int v3, int v4, int v5,
                                int v6, int v7, int v8, int v9, int v10, int v11, int v12, int v13,
                                int v14, int v15) override;
    void onRemoteFileResp(int kind, int result, int value) override;
    void onRemoteFileEOF() override;
    void onRemoteFileCtrlResp(int a, int b) override;
    void onRemoteFileSearchResp2(int result, int count) override;
    void onRemoteFileSearchItem2(int v0, int v1, int v2, int v3, int v4, int v5, int v6, int v7,
                                 int v8, int v9, int v10, int v11, int v12, int v13,
                                 int v14) override;
    void onRemoteFileCtrlResp2(int a, int b) override;
    void onRemoteFileResp2(int kind, int result, int value) override;
    void onEndofPlaybackRequest2(int value) override;
    void onGetPlayBackVersionRsp(int a, int b) override;
    void onDownloadResp(int a, int b) override;
    void onDownloadData(void* data, int length) override;
    void onDownloadDataInfo(int a, int b) override;
    void onDownloadEOF(int value) override;
    void onSwitchStreamResp(void* data, int length) override;
    void onOpenVideoProcess(int code) override;
    void onPanoFileDownload(int a, int b, char* c, char* d, int e) override;
    void onChangePwdResp(int a, int b) override;
    void onOptLockResp(int a, int b) override;
    void onPrivateProtocolResp(char* data, int length) override;
    void onCallBackJson(char* json) override;

  private:
    void record(std::string name, std::vector<long long> ints, const void* data = nullptr,
                size_t length = 0);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ListenerEvent> events_;
    std::vector<std::pair<std::string, std::function<void(const ListenerEvent&)>>> hooks_;
    bool keepPayloads_ = true;
};

}  // namespace mirado
