// TevoChannel: an application's handle on one camera connection. It owns a
// data channel of the client's service and the adapter that passes the data
// channel's callbacks on to the application's DataSourceListener; every
// request goes through it to the data channel or to the camera requests.
//
// Requests run on the caller's thread and write through the data channel's
// send path; callbacks arrive on the data channel's looper thread. The
// object has no lock: the application does not release or delete it while
// another of its threads uses it, and does not call stop() from inside a
// callback. After release() every request but stop() returns -1.
#pragma once

#include "relay/foundation/strong_pointer.h"
#include "relay/p2p/tevo_client.h"
#include "relay/p2p/tevo_listeners.h"

namespace mirado {
class DataChannel;
}
class OtherDataAdapter;

class TevoChannel {
  public:
    // None when the client holds no service; otherwise a channel with the
    // service's next channel id and an adapter for `listener`.
    static TevoChannel* Create(TevoClient* client, DataSourceListener* listener);
    ~TevoChannel();  // release()
    TevoChannel(const TevoChannel&) = delete;
    TevoChannel& operator=(const TevoChannel&) = delete;

    // Stops the data channel (synchronous, as stop()) and drops it. The
    // adapter is freed once the channel's looper has run the stop, which may
    // be later when the looper was busy past the stop's wait.
    void release();

    // 0 stored; 1 refused while started or already set; -1 bad id.
    int setMetaData(const char* gid, const char* user, const char* password, int channelNo,
                    int streamType, int dataType);
    int setReconnectable(int on);
    int setModeChangeable(int on);
    int setAliveInterval(int seconds);
    int setAuthMode(int mode);
    int setTimeout(int seconds);
    // -1 without metadata, -2 service not started, 0 started.
    int start();
    // Synchronous; 0 when nothing was running or after release().
    int stop();

    int setMetaData2(const char* gid, unsigned short port, const char* user, int,
                     const char* password, int, int channelNo, int streamType, int dataType);

    int sendData(const void* data, unsigned int len);
    int sendData(unsigned short type, const void* data, unsigned int len);
    int sendManuData(const void* data, unsigned int len);
    int keepliveReq();
    // 0 and `out` filled from the last login; -1 before one.
    int getDeviceInfo(_TevoDeviceInfo* out);

    // Talk-back.
    int startTalking();
    int stopTalking();
    int sendAudioData(int stamp, const void* audio, unsigned int length);
    int sendAudioData2(const void* audio, unsigned int length);
    int sendVideoData2(int isIFrame, const char* data, int length);
    int sendAudioDataByManu(const void* manu, unsigned int manuLength, const void* audio,
                            unsigned int length);
    int sendPTZCmd(int code, int value);
    int sendPTZCmd(int code, int a, int b, int c, int d);

    // Recordings: search, playback, download.
    int searchRemoteFile(unsigned long long t, int a2, int a3, int a4, int a5, int a6, int a7,
                         int a8, int a9, int a10, int a11, int a12, int a13, int a14);
    // The short form: seconds 0 and 0 at the start, 59 and 59 at the end.
    int searchRemoteFile(unsigned long long t, int a2, int a3, int a4, int a5, int a6, int a9,
                         int a10, int a11, int a12);
    int searchRemoteFileByTime(unsigned long long t, int kind, _TevoDateTime from,
                               _TevoDateTime to);
    int remoteFileRequest(const char* name);
    int remoteFileRequestByTime(_TevoDateTime at);
    int remoteFileCtrlRequest(int ctrl, int b, int c, int d);
    int remoteFileCtrlRequestByTime(int ctrl, int b, int c, int d);
    int getPlayBackVersion();
    int startDownloadFile(const char* name);
    int stopDownloadFile(const char* name);
    int continueDownloadFile(const char* name, int offset);
    int PanoFileDownload(const char* name);

    int operatorChangeStreamMode(int a, int b);
    int switchStream(int value, int type);
    int changeLoginPasswd(const char* a, const char* b, const char* c);
    int changeLockPasswd(const char* a, const char* b);
    int optLockReq(int a, char* b, int c, int d);

  private:
    TevoChannel(mirado::sp<mirado::DataChannel> channel, OtherDataAdapter* adapter);

    mirado::sp<mirado::DataChannel> channel_;
    OtherDataAdapter* adapter_;  // handed to the data channel by release()
};
