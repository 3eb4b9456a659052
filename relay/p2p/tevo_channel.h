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
    ~TevoChannel();  // release(), and the adapter is deleted
    TevoChannel(const TevoChannel&) = delete;
    TevoChannel& operator=(const TevoChannel&) = delete;

    // Drops the data channel.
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

    int sendData(const void* data, unsigned int len);
    int sendData(unsigned short type, const void* data, unsigned int len);
    int sendManuData(const void* data, unsigned int len);
    int keepliveReq();
    // 0 and `out` filled from the last login; -1 before one.
    int getDeviceInfo(_TevoDeviceInfo* out);

  private:
    TevoChannel(mirado::sp<mirado::DataChannel> channel, OtherDataAdapter* adapter);

    mirado::sp<mirado::DataChannel> channel_;
    OtherDataAdapter* const adapter_;
};
