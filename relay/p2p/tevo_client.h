// The client programming interface: the process-wide manager that hands
// out one client, and the client that owns the P2P service. Outside the
// mirado namespace; plain classes handed around as plain pointers.
//
// Usage (the relay, from its main thread):
//   TevoClientMgr* manager = TevoClientMgr::getInstance();
//   TevoClient* client = TevoClientMgr::getTevoClient();
//   client->setOnDeviceStatusChangedListener(listener);  // kept, not owned
//   client->start();
//   client->addGID(sn);
//   ... TevoChannel::Create(client, dataSource) ...
//   TevoClientMgr::release();  // stops the service; listeners may then go
//
// The client's operations take a strong reference to the service for the
// call and rely on the service's own locking, so any thread may call them;
// the manager's getInstance and release are serialised by one mutex. An
// application does not release the manager while it still uses the client.
#pragma once

#include "relay/foundation/strong_pointer.h"
#include "relay/p2p/tevo_listeners.h"

namespace mirado {
class TevoService;
}

class TevoClient {
  public:
    // The guard the four network setters must be given to act.
    static constexpr int kNetworkSetterGuard = 0x7E5A1C03;

    // Creates the service (with a notification adapter for `listener`,
    // which may be none) and starts the reliable UDP transport's state.
    explicit TevoClient(DeviceStatusChangedListener* listener);
    ~TevoClient();  // release()
    TevoClient(const TevoClient&) = delete;
    TevoClient& operator=(const TevoClient&) = delete;

    // Stops the service and the transport's state and drops the service; a
    // second call does nothing.
    void release();

    // Does nothing; 0.
    int init(const char* appName, const char* appKey, const char* uid, int, int);
    // Attaches `listener` when none is attached yet and returns the
    // service's look-up state (0); otherwise keeps the attached one and
    // returns 1. -1 without a service.
    int setOnDeviceStatusChangedListener(DeviceStatusChangedListener* listener);
    // -1 not initialised (or no service), 1 already started, 0 started.
    int start();
    // 0 new, 1 already known, -1 refused or no service.
    int addGID(const char* gid);
    int getDevLbsTime(const char* gid);
    int setStatusAutoUpdate(int on);
    void addCloudVas(int value);
    // Each acts only with kNetworkSetterGuard; otherwise 0 and nothing.
    int setNameserver(int guard, const char* nameserver, const char* unused);
    int setLocalIP(int guard, const char* ip);
    int setNetworkType(int guard, int type, int flag);
    int networkChangeTo(int guard, int type, int flag);

    static const char* getTevoCVersion();
    static const char* getTevoBuildDate();

    // The service, none after release() (for the channel object).
    mirado::sp<mirado::TevoService> service() const;

  private:
    mirado::sp<mirado::TevoService> service_;
};

class TevoClientMgr {
  public:
    // The manager, made with its client on the first call after start or
    // release; that first call also logs the version and build date at
    // debug level while the print flag is set.
    static TevoClientMgr* getInstance();
    // Releases and deletes the client and the manager, when there is one.
    static void release();

    // The manager's client; none while there is no manager. Not locked
    // against release().
    static TevoClient* getTevoClient();

  private:
    TevoClientMgr();
    ~TevoClientMgr();
    TevoClient* client_;
};

// Does nothing; the service's result (0).
int parseAlarmInfo(const char* text, char* out);
// Sets the process-wide print flag that gates the P2P layer's diagnostic
// lines, at once, also before any client or service exists. Any thread.
void enablePrintLog(bool print);
