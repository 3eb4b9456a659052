// The listener interfaces an application implements to use the client
// programming interface. Outside the mirado namespace.
//
// DeviceStatusChangedListener: the service's device notifications, called on
// the thread from which the service reports them. DataSourceListener: one
// camera channel's events, frames and replies, called on that channel's
// looper thread, through the channel's adapter (TevoChannel). A listener must
// not stop its own channel from inside a callback. Data pointers are valid
// during the call only. Operations not pure do nothing by default.
#pragma once

#include "relay/p2p/tevo_records.h"

class DeviceStatusChangedListener {
  public:
    virtual ~DeviceStatusChangedListener() = default;
    // A device's state (the service's device-state values).
    virtual void onChanged(const char* gid, int state) = 0;
    virtual void onDevFunList(const char* /*gid*/, const char* /*text*/) {}
    virtual void onDevNewLbs(const char* /*gid*/, int /*flag*/) {}
    // "<id>---<version>".
    virtual void onDevVersion(const char* /*text*/) {}
    // "<id>---<time>".
    virtual void onDevLbsSvrTime(const char* /*text*/) {}
};

class DataSourceListener {
  public:
    virtual ~DataSourceListener() = default;
    virtual void onConnecting() {}
    // `mode`: 1 LAN, pre-connected or punched path; 2 forwarding over TCP;
    // 4 forwarding over the reliable UDP transport; 3 the wrapped mode.
    virtual void onConnected(int mode, const char* ip, unsigned short port) = 0;
    virtual void onModeChanged(int /*mode*/, const char* /*ip*/, unsigned short /*port*/) {}
    virtual void onDisconnected(int errcode) = 0;
    virtual void onReConnecting() {}
    virtual void onAuthorized(int loginRs, int loginPermit) = 0;
    virtual void onDataRate(unsigned int /*bytesPerSecond*/) {}
    virtual void onAVStreamFormat(void* /*format*/, unsigned int /*length*/) {}
    // Annex B H.264; `ts` in milliseconds.
    virtual void onVideoData(const void* /*data*/, unsigned int /*len*/,
                             unsigned int /*frameIndex*/, unsigned int /*ts*/, int /*isIFrame*/) {}
    virtual void onAudioData(const void* /*data*/, unsigned int /*len*/, unsigned int /*ts*/) {}
    virtual void onIOCtrl(unsigned short /*type*/, const void* /*data*/, unsigned short /*len*/) {}
    virtual void onKeepliveResp(int) {}
    virtual void onTalkingResp(int /*result*/, int /*audioCodec*/, int /*channels*/,
                               int /*sampleRate*/, int /*bitsPerSample*/, int /*action*/) {}
    virtual void onVideoConnResp(int, int, int) {}
    virtual void onVideoDataManu(const void* /*data*/, unsigned int /*len*/,
                                 unsigned int /*frameIndex*/, unsigned int /*ts*/, int /*isIFrame*/,
                                 const void* /*manu*/, unsigned int /*manuLength*/) {}
    virtual void onAudioDataManu(const void* /*data*/, unsigned int /*len*/, unsigned int /*ts*/,
                                 const void* /*manu*/, unsigned int /*manuLength*/) {}
    virtual void onIOCtrlByManu(const void* /*data*/, unsigned short /*len*/) {}
    virtual void onRemoteFileSearchResp(int, int) {}
    virtual void onRemoteFileSearchItem(const char* /*name*/, int, int, int, int, int, int, int,
                                        int, int, int, int, int, int, int, int, int) {}
    virtual void onRemoteFileResp(int, int, int) {}
    virtual void onRemoteFileEOF() {}
    virtual void onRemoteFileCtrlResp(int, int) {}
    virtual void onOperatorResp(int, int, void*) {}
    virtual void onRemoteFileSearchRespByTime(int, int) {}
    virtual void onRemoteFileSearchItemByTime(int, _TevoDateTime, _TevoDateTime) {}
    virtual void onRemoteFileCtrlRespByTime(int, int) {}
    virtual void onRemoteFileRespByTime(int, int, int) {}
    virtual void onEndofPlaybackRequestByTime(int) {}
    virtual void onGetPlayBackVersionRsp(int, int) {}
    virtual void onDownloadResp(int, int) {}
    virtual void onDownloadData(void* /*data*/, int /*len*/) {}
    virtual void onDownloadDataInfo(int, int) {}
    virtual void onDownloadEOF(int) {}
    virtual void onSwitchStreamResp(void* /*data*/, int /*len*/) {}
    virtual void onPanoFileDownload(int, int, char*, char*, int) {}
    virtual void onCallBackJson(char* /*json*/) {}
    virtual void onChangePwdResp(int, int) {}
    virtual void onOptLockResp(int, int) {}
};

class OnLanSearchListener {
  public:
    virtual ~OnLanSearchListener() = default;
    virtual void onSearched(const char* gid, const char* ip) = 0;
    virtual void onSearchFinish() = 0;
};
