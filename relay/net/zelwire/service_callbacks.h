// The two callback interfaces through which the location-server client and
// the P2P-server client hand what they learn to the P2P service, and the
// small enumerations shared with it. The service implements both; the
// clients call them on their own threads, holding none of their own locks,
// so an implementation takes its own locks and must not stop the calling
// client from inside a callback.
#pragma once

#include "relay/net/zelwire/lbs_message.h"

// Which kind of location server an operation concerns; the relay uses 1.
enum LBS_TYPE { LBS_TYPE_DEFAULT = 1 };

// Record of the cloud-token handler's answers; defined by that handler.
struct tagNewCloud4Resp;

// Implemented by the service; called by LbsSvrConn on its thread.
class ZelSvrInfoCallBack {
  public:
    virtual ~ZelSvrInfoCallBack() = default;
    // One location answer (type 9) for a device.
    virtual void callBackZelInfo(tagLbsMsgResp answer) = 0;
    virtual void callBackNewCloud4Resp(tagNewCloud4Resp response) = 0;
    virtual void callBackDevVersion(const char* id, const char* version) = 0;
    virtual void sendToOtherLbs(const char* id, LBS_TYPE type) = 0;
    virtual void callBackLbsOldOrNew(const char* id, bool flag) = 0;
    virtual void callDevLbsTime(const char* id, int time) = 0;
};

namespace mirado {

// Which location answer a P2P-server node came from; the service passes 6.
enum DEV_CONTINENT { DEV_CONTINENT_DEFAULT = 6 };

// What a forward request asks for.
enum FWD_TYPE {
    FWD_TYPE_TCP = 0,  // forwarding server for a TCP channel
    FWD_TYPE_UDT = 1,  // forwarding server for a reliable-UDP channel
};

// Implemented by the service; called by ZelSvrConn on its thread.
class CallBackServiceInfo {
  public:
    virtual ~CallBackServiceInfo() = default;
    // A status the P2P server reported for a device; report is set for an
    // acknowledgement that carries the flag.
    virtual void callBackDevState(const char* id, int status, bool report) = 0;
    virtual void callBackUpnpInfo(const char* id, const char* address, int port) = 0;
    // The device's function text (NUL-terminated copy, valid during the call).
    virtual void callBackDevFunInfo(const char* id, const char* text) = 0;
    virtual void callBackDevEncType(const char* id, int type) = 0;
};

}  // namespace mirado
