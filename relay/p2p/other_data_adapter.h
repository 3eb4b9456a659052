// OtherDataAdapter: the data channel's listener that a channel object
// installs; it passes every data-channel callback on to the application's
// DataSourceListener, on the data channel's looper thread. It changes only
// what the client interface promises: the channel pointer of onConnecting is
// dropped, IOCtrl types 1229 and 1230 stay inside, type 1072 becomes
// onOperatorResp, the manufacturer-data and by-time callbacks get the
// interface's argument order and records. The listener is not owned.
#pragma once

#include "relay/p2p/data_channel_listener.h"
#include "relay/p2p/tevo_listeners.h"

class OtherDataAdapter : public mirado::OnDataChannelListener {
  public:
    // Without a listener every callback goes nowhere.
    explicit OtherDataAdapter(DataSourceListener* listener);

    void onConnecting(mirado::DataChannel* channel) override;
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
    void onPanoFileDownload(int a, int b, char* c, char* d, int e) override;
    void onChangePwdResp(int a, int b) override;
    void onOptLockResp(int a, int b) override;
    void onCallBackJson(char* json) override;

  private:
    DataSourceListener* const listener_;
};
