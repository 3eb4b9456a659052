#include "relay/p2p/tevo_client.h"

#include <atomic>
#include <mutex>

#include "relay/foundation/mir_log.h"
#include "relay/net/print_flag.h"
#include "relay/net/sct/sct.h"
#include "relay/p2p/tevo_service.h"
#include "relay/p2p/tevo_service_listener.h"

using mirado::sp;
using mirado::TevoService;

TevoClient::TevoClient(DeviceStatusChangedListener* listener) {
    sp<ITevoServiceListener> adapter = new ITevoServiceListener(listener);
    service_ = TevoService::Create(adapter);
    startup();
}

TevoClient::~TevoClient() {
    release();
}

void TevoClient::release() {
    // The local reference keeps the service alive for stop() once the member is cleared. Clearing
    // first makes a second release(), such as the destructor's, return before cleanup(), so
    // cleanup() runs once for the constructor's one startup().
    sp<TevoService> service = service_;
    service_.clear();
    if (service == nullptr) return;
    service->stop();
    cleanup();
}

sp<TevoService> TevoClient::service() const {
    return service_;
}

int TevoClient::init(const char*, const char*, const char*, int, int) {
    return 0;
}

int TevoClient::setOnDeviceStatusChangedListener(DeviceStatusChangedListener* listener) {
    sp<TevoService> service = service_;
    if (service == nullptr) return -1;
    // The cast relies on the constructor having given the service an ITevoServiceListener. The
    // manager's client starts with a null listener, so the first listener set here is attached and
    // a later one gets 1.
    auto* adapter = static_cast<ITevoServiceListener*>(service->getListener().get());
    if (adapter == nullptr || adapter->haveListener()) return 1;
    adapter->setListener(listener);
    return service->lookUpState();
}

int TevoClient::start() {
    sp<TevoService> service = service_;
    return service == nullptr ? -1 : service->start();
}

int TevoClient::addGID(const char* gid) {
    sp<TevoService> service = service_;
    return service == nullptr ? -1 : service->addGID(gid);
}

int TevoClient::getDevLbsTime(const char* gid) {
    sp<TevoService> service = service_;
    return service == nullptr ? -1 : service->getDevLbsTime(gid);
}

int TevoClient::setStatusAutoUpdate(int on) {
    sp<TevoService> service = service_;
    return service == nullptr ? -1 : service->setStatusAutoUpdate(on != 0, 60000);
}

void TevoClient::addCloudVas(int value) {
    if (sp<TevoService> service = service_) service->addCloudVas(value);
}

int TevoClient::setNameserver(int, const char*, const char*) {
    // The relay's name servers are a setting of its own (BREVALT_DNS_SERVERS),
    // read where the resolver starts, so an address given here has no store
    // to go to, with or without the guard.
    return 0;
}

int TevoClient::setLocalIP(int guard, const char* ip) {
    sp<TevoService> service = service_;
    // A wrong guard or a released service gives 0, not the -1 of the calls above, so a 0 alone
    // does not show that the address was set.
    if (guard != kNetworkSetterGuard || service == nullptr) return 0;
    return service->setLocalIP(ip);
}

int TevoClient::setNetworkType(int guard, int type, int flag) {
    sp<TevoService> service = service_;
    if (guard != kNetworkSetterGuard || service == nullptr) return 0;
    // Only 1 counts as on: a flag of 2 is passed as false, while setStatusAutoUpdate takes any
    // non-zero value as on.
    return service->setNetworkType(type, flag == 1);
}

int TevoClient::networkChangeTo(int guard, int type, int flag) {
    sp<TevoService> service = service_;
    if (guard != kNetworkSetterGuard || service == nullptr) return 0;
    return service->networkChangeTo(type, flag == 1);
}

const char* TevoClient::getTevoCVersion() {
    return TevoService::CurrentVersion();
}

const char* TevoClient::getTevoBuildDate() {
    return "2019-04-25 11:06:24";
}

namespace {

std::mutex gManagerMutex;
// Written under gManagerMutex; atomic because getTevoClient reads it unlocked.
std::atomic<TevoClientMgr*> gManager{nullptr};

}  // namespace

TevoClientMgr::TevoClientMgr() : client_(new TevoClient(nullptr)) {}

TevoClientMgr::~TevoClientMgr() {
    client_->release();
    delete client_;
}

TevoClientMgr* TevoClientMgr::getInstance() {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    if (TevoClientMgr* manager = gManager.load()) return manager;
    auto* manager = new TevoClientMgr();
    gManager.store(manager);
    if (logPrint()) {
        MIR_LOGD("TevoClientMgr", "TevoCVersion: %s", TevoClient::getTevoCVersion());
        MIR_LOGD("TevoClientMgr", "Build Date: %s", TevoClient::getTevoBuildDate());
    }
    return manager;
}

TevoClient* TevoClientMgr::getTevoClient() {
    // Unlocked, as the interface promises: the application does not release
    // the manager while it still uses the client.
    TevoClientMgr* manager = gManager.load();
    return manager == nullptr ? nullptr : manager->client_;
}

void TevoClientMgr::release() {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    delete gManager.exchange(nullptr);
}

int parseAlarmInfo(const char* text, char* out) {
    sp<TevoService> service = TevoService::getTevoService();
    return service == nullptr ? 0 : service->parseAlarmInfo(text, out);
}

void enablePrintLog(bool print) {
    // The flag is process-wide, so it is set at once, whether or not a
    // service has been made or started yet.
    TevoService::setPrintFlagIos(print);
}
