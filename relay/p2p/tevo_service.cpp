#include "relay/p2p/tevo_service.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>

#include "relay/foundation/mir_log.h"
#include "relay/net/fixed_text.h"
#include "relay/net/print_flag.h"

namespace mirado {

namespace {
constexpr const char* kTag = "TevoService";
// Size of the buffer in formatText, terminator included: a longer notification text is cut to 1023
// characters.
constexpr size_t kNotifyTextSize = 1024;

std::mutex gServiceLock;  // guards gTevoService
// A counted reference: from start until stop it keeps the service alive even if its creator lets
// go.
sp<TevoService> gTevoService;

void serviceLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void serviceLog(int priority, const char* format, ...) {
    if (!logPrint()) return;
    va_list args;
    va_start(args, format);
    __mir_log_vprint(priority, kTag, format, args);
    va_end(args);
}

// The scan ends one character past the limit, which is enough to tell too long from just fitting:
// with a limit of 32, an identifier of 33 or more characters measures 33 and is refused.
bool validId(const char* id) {
    return id != nullptr && *id != '\0' &&
           strnlen(id, TevoDevice::kMaxIdLength + 1) <= TevoDevice::kMaxIdLength;
}

// The table key of an identifier from a client: cut to 32 characters.
String8 keyOf(const char* id) {
    // Reads id without a null test, so callers test it first. Two identifiers that agree in their
    // first 32 characters share one key.
    return String8(id, strnlen(id, TevoDevice::kMaxIdLength));
}

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...) {
    char text[kNotifyTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Whether text is JSON with a top-level "SDKVersion" member holding a string.
bool hasSdkVersion(const char* text) {
    // A cheap test that spares most texts the parse. It also matches the word inside a value or a
    // nested object, so the parsed tree decides.
    if (strstr(text, "SDKVersion") == nullptr) return false;
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) return false;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "SDKVersion");
    // Evaluated before the delete, because version points into the tree that root owns.
    const bool found = cJSON_IsString(version);
    cJSON_Delete(root);
    return found;
}

// Carries the service into a posted call that also holds a device; the
// service outlives every post (its network thread is joined before it goes).
struct ServiceHandle : public RefBase {
    explicit ServiceHandle(TevoService* s) : service(s) {}
    // A plain pointer, so a post waiting in the queue adds no reference and cannot delay the end
    // of the service.
    TevoService* const service;
};
}  // namespace

// When init fails, the only reference goes on return and the destructor clears up whatever was
// already built. Callers get null.
sp<TevoService> TevoService::Create(const sp<NotifyListener>& listener) {
    sp<TevoService> service = new TevoService(listener);
    if (service->init() != 0) {
        MIR_LOGE(kTag, "the service cannot be initialised");
        return nullptr;
    }
    return service;
}

TevoService::TevoService(const sp<NotifyListener>& listener) : mListener(listener) {}

TevoService::~TevoService() {
    serviceLog(MIR_LOG_DEBUG, "TevoService::~TevoService");
    {
        // A service released without stop still has its threads: end them
        // before the members they use go.
        std::lock_guard<std::mutex> hold(mStopLock);
        // After an earlier stop the thread is no longer joinable and mComponentsStopped is set, so
        // this pass only repeats the stop calls on the two clients and on mEnv.
        shutDown();
    }
    serviceLog(MIR_LOG_DEBUG, "dtor, exit");
}

// Builds all components before the network thread exists, so no posted task can meet a missing
// one. A failure returns -1 at once and undoes nothing here; shutDown copes with a half-built
// service by testing for null.
int TevoService::init() {
    mEnv = MyUsageEnvironment::Create();
    if (mEnv == nullptr) return -1;
    mSearchHandler = new SearchHandler(this);
    // getId takes mLock itself, so init must not hold the lock while it builds the components.
    mDnsResolver = new DNSResolver(mEnv, getId());
    mLbsHandler = new TevoLBSHandler(this, mDnsResolver.get(), static_cast<int>(getId()));
    mPreConnectHelper = new PreConnectHelper(this);
    mHoleKeeper = new PreConnectHoleKeeper(this);
    mCloudHandler = new TevoCloudSvrHandler(this, getId());
    if (mEnv->start() != 0) {
        MIR_LOGE(kTag, "the event loop cannot start");
        return -1;
    }
    if (!startNetworkThread()) return -1;
    // No do-nothing handlers for SIGSEGV, SIGABRT, SIGFPE, SIGILL or SIGBUS:
    // a handler that only returns sends the thread back into the faulting
    // instruction, which gains nothing but a second fault and, once the
    // handler stays installed, spins there for ever instead of ending the
    // relay, which the agent then never sees die and never starts again.
    {
        Mutex::Autolock hold(mLock);
        mState = kStateInitialised;
    }
    // The callback is set before the task starts, so the first answer already has a receiver.
    mZelSvrConn.setCallBack(this);
    mLbsSvrConn.init(LBS_TYPE_DEFAULT);
    mZelSvrConn.startZelSvrTask();
    startLbsClient();
    return 0;
}

void TevoService::startLbsClient() {
    mLbsSvrConn.setZelSvrCallBack(this);
    mLbsSvrConn.startLbsConn();
}

bool TevoService::startNetworkThread() {
    // Cleared before the thread is created: after stopLoop the flag is still set, and a new loop
    // would take it as its order to end.
    mStopFlag.store(false);
    try {
        // The constructor reports a lack of threads by throwing; the catch turns that into false
        // and mNetworkThread stays not joinable.
        mNetworkThread = std::thread(&TevoService::schedulerLoop, this);
    } catch (const std::system_error& error) {
        MIR_LOGE(kTag, "the network thread cannot start: %s", error.what());
        return false;
    }
    return true;
}

void TevoService::schedulerLoop() {
    mEnv->taskScheduler().doEventLoop(&mStopFlag);
    serviceLog(MIR_LOG_ERROR, "schedulerLoop1 end");
}

// Returns 0 when the start was posted, 1 when the service was already started, and -1 when it is
// not initialised or the post was refused. A refused post leaves the state as it was, so the call
// can be repeated. A result of 0 does not mean that the components are running yet: onStart does
// that later on the network thread.
int TevoService::start() {
    Mutex::Autolock hold(mLock);
    if (mState < kStateInitialised) return -1;
    if (mState == kStateStarted) return 1;
    if (mEnv->triggerTask_l(&TevoService::onStartTask, this) == nullptr) {
        MIR_LOGE(kTag, "the start cannot be posted to the network thread");
        return -1;
    }
    mState = kStateStarted;
    {
        // Taken inside mLock here. Code that holds gServiceLock must therefore not ask for mLock,
        // or the two orders could block each other; stop lets mLock go before it takes this one.
        std::lock_guard<std::mutex> global(gServiceLock);
        gTevoService = this;
    }
    return 0;
}

void TevoService::onStartTask(void* data) {
    static_cast<TevoService*>(data)->onStart();
}

// Runs on the network thread as a posted task, so the components open their sockets and timers on
// the thread that serves them.
void TevoService::onStart() {
    mSearchHandler->start();
    mDnsResolver->start();
    mLbsHandler->start();
    mPreConnectHelper->start();
    mCloudHandler->start();
    mHoleKeeper->start();
}

// mStopLock is held to the end, so a second caller waits until the first has finished and then
// returns 0. Not to be called on the network thread, nor from a listener that is being notified
// there, because shutDown joins that thread.
int TevoService::stop() {
    std::lock_guard<std::mutex> hold(mStopLock);
    {
        Mutex::Autolock state(mLock);
        if (mState == kStateStopped) return 0;
        // Set before anything is torn down, so started() already answers false while the threads
        // are ending.
        mState = kStateStopped;
    }
    sp<TevoService> global;  // released after the threads are gone
    {
        std::lock_guard<std::mutex> lock(gServiceLock);
        if (gTevoService.get() == this) global = std::move(gTevoService);
        gTevoService = nullptr;
    }
    // The clients' threads call back into the service, so none of its locks
    // is held while they are waited for.
    shutDown();
    return 0;
}

// Both callers hold mStopLock. The clients are stopped first, since their callbacks post work to
// the network thread and use the components that go next.
void TevoService::shutDown() {
    mZelSvrConn.stopZelSvrTask();
    mLbsSvrConn.stopLbsConn();
    if (mNetworkThread.joinable()) {
        // The components' sockets and timers belong to the network thread:
        // they are stopped there, as its last piece of work.
        const bool posted =
            mEnv != nullptr && mEnv->triggerTask_l(&TevoService::onStopTask, this) != nullptr;
        // With no stop task in the queue nothing else would end the loop, and the join below would
        // wait for ever. The components are then stopped further down, on the calling thread.
        if (!posted) mStopFlag.store(true);
        mNetworkThread.join();
    }
    // A loop that ended before it took the stop (stopLoop, a refused post):
    // nothing else touches the components now.
    if (!mComponentsStopped.load()) onStopTask(this);
    if (mEnv != nullptr) mEnv->stop();
}

// Runs on the network thread as a posted task, or directly from shutDown once that thread is gone.
// The null tests cover an init that failed part of the way.
void TevoService::onStopTask(void* data) {
    auto* service = static_cast<TevoService*>(data);
    if (service->mDnsResolver != nullptr) service->mDnsResolver->stop();
    if (service->mLbsHandler != nullptr) service->mLbsHandler->stop();
    if (service->mPreConnectHelper != nullptr) service->mPreConnectHelper->stop();
    if (service->mHoleKeeper != nullptr) service->mHoleKeeper->stop();
    if (service->mCloudHandler != nullptr) service->mCloudHandler->stop();
    KeyedVector<String8, sp<ZelSvrHandler>> zelHandlers;
    {
        Mutex::Autolock hold(service->mLock);
        // Copied under the lock and stopped outside it, so a handler's stop runs without mLock and
        // the copy keeps each handler alive meanwhile.
        zelHandlers = service->mZelHandlers;
    }
    for (size_t i = 0; i < zelHandlers.size(); ++i) zelHandlers.valueAt(i)->stop();
    // Its socket and timer would otherwise outlive the loop.
    if (service->mSearchHandler != nullptr) service->mSearchHandler->stop();
    // Set before the stop flag: when that flag ends the loop and the join returns, shutDown finds
    // the components marked as stopped and does not stop them twice.
    service->mComponentsStopped.store(true);
    service->mStopFlag.store(true);
}

int TevoService::state() {
    Mutex::Autolock hold(mLock);
    return mState;
}

bool TevoService::started() {
    return state() == kStateStarted;
}

// The returned reference keeps the service alive while the caller uses it, even if stop runs
// meanwhile. Null before start and after stop, so callers test it.
sp<TevoService> TevoService::getTevoService() {
    std::lock_guard<std::mutex> lock(gServiceLock);
    return gTevoService;
}

// Gives the first key of the handler table, fitted to size bytes. Returns -1 and writes nothing
// when the table is empty or there is no room to write to.
int TevoService::getOneOfZel(char* address, int size) {
    Mutex::Autolock hold(mLock);
    if (mZelHandlers.isEmpty() || address == nullptr || size <= 0) return -1;
    copyTextField(address, static_cast<size_t>(size), mZelHandlers.keyAt(0).c_str());
    return 0;
}

// Counts up before returning, under mLock, so two threads do not get the same number. Since it
// takes the lock, call it only where mLock is not held.
unsigned int TevoService::getId() {
    Mutex::Autolock hold(mLock);
    return ++mIdCounter;
}

// ---- Devices ----

sp<TevoDevice> TevoService::findLocked(const char* id) {
    // The caller holds mLock. The lookup uses the cut key, so an identifier of 40 characters finds
    // the device stored under its first 32.
    if (id == nullptr) return nullptr;
    return mDevices.valueFor(keyOf(id));
}

sp<TevoDevice> TevoService::findDevice(const char* id) {
    Mutex::Autolock hold(mLock);
    return findLocked(id);
}

// Returns 0 for a new device, 1 for one already in the table and -1 for a bad identifier or a
// failed creation. On 0 and 1 *out is set if the caller passed one; on -1 it is left alone. Lookup
// and insertion share one hold of mLock, so two threads adding the same identifier end up with the
// same device.
int TevoService::createDevice(sp<TevoDevice>* out, const char* id) {
    if (!validId(id)) return -1;
    {
        Mutex::Autolock hold(mLock);
        sp<TevoDevice> known = findLocked(id);
        if (known != nullptr) {
            if (out != nullptr) *out = known;
            return 1;
        }
        sp<TevoDevice> device = TevoDevice::Create(id);
        if (device == nullptr || mDevices.add(keyOf(id), device) < 0) return -1;
        if (out != nullptr) *out = device;
    }
    // Called after mLock is released, because the client's callbacks take that lock. A known
    // device has returned above and is not added to the client again.
    mLbsSvrConn.addDevId(id);
    return 0;
}

// Ignores its last two arguments and makes no connection itself: it finds or creates the device,
// with the results of createDevice.
int TevoService::connect2(sp<TevoDevice>* out, const char* id, int, unsigned) {
    return createDevice(out, id);
}

// Adding a known device repeats its state and its push server to the listener, which would
// otherwise hear nothing as neither has changed. A new device is looked up in the LAN at once and,
// if found there, becomes TEVO_STATE_LAN without waiting for a server's answer.
int TevoService::addGID(const char* id) {
    sp<TevoDevice> device;
    const int result = createDevice(&device, id);
    if (result == 1) {
        tagPushSvrInfo push;
        device->getPushSvrInfo(push);
        Mutex::Autolock hold(mLock);
        const int state = device->getDevState();
        // Queued directly, since changeStateLocked stays silent when the state is the same as
        // before.
        if (state != TEVO_STATE_UNKNOWN) queueLocked(TEVO_NOTIFY_DEV_STATE, state, 0, id);
        if (push.port != 0)
            queueLocked(TEVO_NOTIFY_PUSH_SERVER, 0, 0,
                        formatText("%s:%s:%d", id, push.address, push.port));
    } else if (result == 0 && inLanDevice(device)) {
        postPreConnect(device);
        Mutex::Autolock hold(mLock);
        changeStateLocked(device, TEVO_STATE_LAN);
    }
    flushNotifications();
    return result;
}

int TevoService::getDevState(const char* id) {
    Mutex::Autolock hold(mLock);
    sp<TevoDevice> device = findLocked(id);
    return device != nullptr ? device->getDevState() : 0;
}

// Also has a side effect: a hit stores the LAN record in the device, while a miss leaves an
// earlier record in place. Must be called without mLock, because it goes into the LAN search.
// Identifiers of fewer than two characters are not looked up.
bool TevoService::inLanDevice(const sp<TevoDevice>& device) {
    if (device == nullptr || strlen(device->getGid()) < 2 || mSearchHandler == nullptr)
        return false;
    sp<LanDevice> record;
    if (!mSearchHandler->inLan(device->getGid(), &record)) return false;
    device->setLanDevice(true, record);
    return true;
}

bool TevoService::getUDPPreConnectRs(sp<TevoDevice>& device, sp<Connection1>* socket,
                                     ConnectMode& mode, char* address, int size, uint16_t& port) {
    if (device == nullptr) return false;
    // The device's UDP result is also reset under mLock, in networkChange and removeLanDevState,
    // so the socket, address and port are read as one set.
    Mutex::Autolock hold(mLock);
    return device->haveUDPPreConnectRs(socket, mode, address, size, port);
}

bool TevoService::getTCPPreConnectRs(sp<TevoDevice>& device, ConnectMode& mode, char* address,
                                     int size, uint16_t& port) {
    if (device == nullptr) return false;
    Mutex::Autolock hold(mLock);
    return device->haveTCPPreConnectRs(mode, address, size, port);
}

int TevoService::getDevLbsTime(const char* id) {
    sp<TevoDevice> device = findDevice(id);
    // -2 stands for an unknown device; callDevLbsTime stores no negative time, so the two cannot
    // be confused.
    return device != nullptr ? device->getDevLbsTime() : -2;
}

bool TevoService::chkReportOnlineDev(const char* id) {
    if (id == nullptr) return false;
    Mutex::Autolock hold(mLock);
    // The table is filled by onDevStateTask from reports with status 1, and any other reported
    // status takes the entry out again.
    return mReportedOnline.indexOfKey(keyOf(id)) >= 0;
}

bool TevoService::chkDevHasFunList(const char* id) {
    if (id == nullptr) return false;
    Mutex::Autolock hold(mLock);
    // Entries come from callBackDevFunInfo, when the text holds an SDKVersion string, and from
    // setDevEncType with type 1.
    return mFunListDevices.indexOfKey(keyOf(id)) >= 0;
}

int TevoService::getDevFwdType(const char* id) {
    if (id == nullptr) return -1;
    Mutex::Autolock hold(mLock);
    return mFwdTypes.valueFor(keyOf(id));
}

void TevoService::setDevFwdType(const char* id, int type) {
    if (id == nullptr) return;
    Mutex::Autolock hold(mLock);
    mFwdTypes.add(keyOf(id), type);
}

int TevoService::getLanConnType() {
    Mutex::Autolock hold(mLock);
    return mLanConnType;
}

int TevoService::setLanConnType(int type) {
    Mutex::Autolock hold(mLock);
    // Any value other than CONNECT_MODE_LAN_UDT becomes CONNECT_MODE_LAN_TCP, so the setting is
    // one of the two. The return value tells the caller which one was taken.
    mLanConnType = type == CONNECT_MODE_LAN_UDT ? CONNECT_MODE_LAN_UDT : CONNECT_MODE_LAN_TCP;
    return mLanConnType;
}

// ---- Forwarders ----

bool TevoService::getZelInfoByDevId(const char* id, char* address, int& port) {
    // This and the calls below go straight to the client without mLock, so a client that calls
    // back from inside them can still take it.
    return mZelSvrConn.getDevZelInfo(id, address, &port);
}

bool TevoService::getDevZelsvrState(const char* id) {
    return mZelSvrConn.getDevZelsvrState(id);
}

bool TevoService::getStInfoByDevId(const char* id, char* address, int& port) {
    return mZelSvrConn.getStInfoByDevId(id, address, &port);
}

int TevoService::reqDevFwdInfo(const char* id, int type) {
    return mZelSvrConn.reqFwdInfo(id, type);
}

bool TevoService::chkDevFwdReq(int requestId, tagFwdRespInfo* answer) {
    return mZelSvrConn.popDevFwdResp(requestId, answer);
}

void TevoService::cancelDevFwdInfo(const char* id, int requestId) {
    // The client takes the request number first and the identifier second, the reverse of this
    // method.
    mZelSvrConn.cancelReqFwdInfo(requestId, id);
}

void TevoService::sendtoWakeUpDev(const char* id) {
    mZelSvrConn.sendtoWakeUpDev(id);
}

bool TevoService::getLbsState() {
    return mLbsSvrConn.getLbsState();
}

void TevoService::setLbsIp(const char* address, int /*spare*/) {
    mLbsSvrConn.setLbsIp(address);
}

// ---- Settings ----

int TevoService::setStatusAutoUpdate(bool on, int intervalMs) {
    Mutex::Autolock hold(mLock);
    mStatusAutoUpdate = on;
    // A minute is the shortest interval: 5000 becomes 60000, while 90000 is kept. The limit
    // applies whether on is true or false.
    mStatusIntervalMs = intervalMs < 60000 ? 60000 : intervalMs;
    return 0;
}

int TevoService::getStatusAutoUpdateInterval() {
    Mutex::Autolock hold(mLock);
    return mStatusIntervalMs;
}

void TevoService::setPrintFlagIos(bool print) {
    setPrintFlag(print);
}

// ---- State changes and notifications ----

void TevoService::changeStateLocked(const sp<TevoDevice>& device, int state) {
    // The caller holds mLock and must call flushNotifications after releasing it, or the change
    // waits in the queue until someone else flushes. Devices in IP mode keep their state whatever
    // is reported, and nothing is queued for them.
    if (device->isIPMode()) return;
    const int previous = device->getDevState();
    device->setDevState(state);
    // Only a real change is announced: a device reported online twice produces one notification.
    if (previous != state) queueLocked(TEVO_NOTIFY_DEV_STATE, state, 0, device->getGid());
}

void TevoService::queueLocked(int what, int value1, int value2, std::string text,
                              std::string text2) {
    // The queue owns its strings, so the text may be delivered after the pointers given to the
    // callback have gone.
    mPending.push_back(PendingNotify{what, value1, value2, std::move(text), std::move(text2)});
}

// Must be called without mLock, which it takes itself. If thread A is inside notify while B queues
// an event and flushes, B returns at once and A delivers the event on its next turn. A return
// therefore does not promise that the caller's own event has been heard. A listener may call back
// into the service: a nested flush returns here, and its event follows the current one.
void TevoService::flushNotifications() {
    mLock.lock();
    // One thread delivers at a time, in queue order; a thread that finds
    // another delivering leaves its notifications to it.
    if (mDelivering) {
        mLock.unlock();
        return;
    }
    mDelivering = true;
    while (!mPending.empty()) {
        // Taken out of the queue before unlocking, because other threads may append to it during
        // the call.
        PendingNotify next = std::move(mPending.front());
        mPending.pop_front();
        mLock.unlock();
        if (mListener != nullptr) {
            if (next.what == TEVO_NOTIFY_FUN_INFO) {
                // The record points into next, so its two texts are valid only during the call; a
                // listener that wants to keep them must copy them.
                TevoFunInfo record{next.text.c_str(), next.text2.c_str()};
                mListener->notify(next.what, next.value1, next.value2, &record);
            } else {
                mListener->notify(next.what, next.value1, next.value2, next.text.c_str());
            }
        }
        mLock.lock();
    }
    // Cleared under the same hold of mLock that found the queue empty. Were the lock released in
    // between, another thread could queue an event, see mDelivering still set and leave the event
    // undelivered.
    mDelivering = false;
    mLock.unlock();
}

void TevoService::postPreConnect(const sp<TevoDevice>& device) {
    // The post holds a reference to the device, so it still exists when the task runs. A refused
    // post is only logged, and the caller carries on.
    if (mEnv->triggerTask2_l(&TevoService::onPreConnectTask, new ServiceHandle(this), device) ==
        nullptr)
        serviceLog(MIR_LOG_DEBUG, "pre-connection of %s not posted", device->getGid());
}

void TevoService::onPreConnectTask(const sp<RefBase>& handle, const sp<RefBase>& device) {
    TevoService* service = static_cast<ServiceHandle*>(handle.get())->service;
    sp<TevoDevice> target = static_cast<TevoDevice*>(device.get());
    // Runs on the network thread without mLock, which getId needs.
    service->mPreConnectHelper->doTask(target, static_cast<int>(service->getId()), 0);
}

// ---- P2P-server client callbacks ----

void TevoService::callBackDevState(const char* id, int status, bool /*report*/) {
    // Maps the server's status to a device state and lets a LAN finding override it. Status 1
    // gives TEVO_STATE_ONLINE, or TEVO_STATE_ONLINE_AND_LAN when the device is also in the LAN.
    // Status 2 gives TEVO_STATE_OFFLINE, but TEVO_STATE_LAN for a device in the LAN. An unlisted
    // status such as 9 changes nothing unless the device is in the LAN.
    sp<TevoDevice> device = findDevice(id);
    if (device == nullptr) return;
    // Asked before the service mutex is taken: the LAN search's lock is
    // never taken inside it.
    const bool inLan = inLanDevice(device);
    // Remembered so that the post and the client call can wait until mLock is released.
    bool online = false;
    {
        Mutex::Autolock hold(mLock);
        bool change = true;
        int state = 0;
        switch (status) {
            case 1:
                online = true;
                // A flow beyond SEARCH_FLOW_ENDED is left alone, so a repeated online report does
                // not send it back to the beginning.
                if (device->getCurrentFlow() <= SEARCH_FLOW_ENDED)
                    device->setNextFlow(SEARCH_FLOW_READY);
                state = inLan ? TEVO_STATE_ONLINE_AND_LAN : TEVO_STATE_ONLINE;
                break;
            case 2:
                device->setNextFlow(SEARCH_FLOW_ENDED);
                state = TEVO_STATE_OFFLINE;
                break;
            case 3:
                device->setNextFlow(SEARCH_FLOW_ENDED);
                state = TEVO_STATE_STATUS_3;
                break;
            case 4:
            case 255:
            case -2:
                device->setNextFlow(SEARCH_FLOW_ENDED);
                state = TEVO_STATE_LOST;
                break;
            default:
                change = false;
                break;
        }
        // The server not reaching a device says nothing about the local network, so the LAN state
        // wins here. The next flow set in the switch stays as it is.
        if (status != 1 && inLan) {
            change = true;
            state = TEVO_STATE_LAN;
        }
        if (change) changeStateLocked(device, state);
    }
    if (online) {
        postPreConnect(device);
        mLbsSvrConn.updateDevState(device->getGid(), 1);
    }
    flushNotifications();
}

void TevoService::callBackUpnpInfo(const char* id, const char* address, int port) {
    // Port 0 is accepted and passed on; only negative ports are dropped.
    if (id == nullptr || address == nullptr || port < 0) return;
    sp<TevoDevice> device = findDevice(id);
    if (device != nullptr) device->setUpnpInfo(address, port);
}

void TevoService::callBackDevFunInfo(const char* id, const char* text) {
    if (id == nullptr || text == nullptr) return;
    const std::string key = keyOf(id).c_str();
    // Parsed before mLock is taken, so a long text does not hold up the other threads.
    const bool sdk = hasSdkVersion(text);
    {
        Mutex::Autolock hold(mLock);
        queueLocked(TEVO_NOTIFY_FUN_INFO, 0, 0, key, text);
        // The table serves as a set: the key is its own value, and chkDevHasFunList only asks
        // whether it is there.
        if (sdk) mFunListDevices.add(String8(key.c_str()), String8(key.c_str()));
    }
    flushNotifications();
}

void TevoService::callBackDevEncType(const char* id, int type) {
    sp<TevoDevice> device = findDevice(id);
    if (device != nullptr) device->setDevEncType(type);
}

// ---- Location-server client callbacks ----

void TevoService::callBackZelInfo(tagLbsMsgResp answer) {
    // The answer's text fields come from the wire and need not be
    // terminated: only their bounded copies are used.
    const std::string id = answer.devIdText();
    const std::string server = answer.zelSvrText();
    const std::string push = answer.pushSvrText();
    // No usable server in the answer. A loopback address means TEVO_STATE_LOST, even with port 0;
    // an empty address or a zero port with any other address means TEVO_STATE_OFFLINE. Nothing is
    // passed to the forwarder client in these cases.
    if (server == "127.0.0.1" || server.empty() || answer.zelSvrPort == 0) {
        const int state = server == "127.0.0.1" ? TEVO_STATE_LOST : TEVO_STATE_OFFLINE;
        {
            Mutex::Autolock hold(mLock);
            sp<TevoDevice> device = findLocked(id.c_str());
            // A device found in the LAN keeps its state, since it can be reached without the
            // server.
            if (device != nullptr && device->getDevState() != TEVO_STATE_LAN) {
                device->setNextFlow(SEARCH_FLOW_ENDED);
                changeStateLocked(device, state);
            }
        }
        flushNotifications();
        return;
    }
    // Either part is enough, so the text can have a gap: identifier cam1 with no address and port
    // 8000 gives "cam1::8000".
    if (!push.empty() || answer.pushSvrPort != 0) {
        {
            Mutex::Autolock hold(mLock);
            queueLocked(TEVO_NOTIFY_PUSH_SERVER, 0, 0,
                        formatText("%s:%s:%d", id.c_str(), push.c_str(), answer.pushSvrPort));
        }
        flushNotifications();
    }
    mZelSvrConn.addZelInfo(answer, DEV_CONTINENT_DEFAULT);
}

void TevoService::callBackNewCloud4Resp(tagNewCloud4Resp response) {
    // The length is bounded by the array, so a text that fills it without a terminator is still
    // read correctly.
    const std::string text(response.text, strnlen(response.text, sizeof response.text));
    {
        Mutex::Autolock hold(mLock);
        // The listener gets the same value in both number arguments.
        queueLocked(TEVO_NOTIFY_CLOUD, response.value, response.value, text);
    }
    flushNotifications();
}

void TevoService::callBackDevVersion(const char* id, const char* version) {
    if (id == nullptr || version == nullptr || *version == '\0') return;
    {
        Mutex::Autolock hold(mLock);
        // The listener gets one text with three hyphens between the parts, such as "cam1---2.0".
        queueLocked(TEVO_NOTIFY_DEV_VERSION, 0, 0, formatText("%s---%s", id, version));
    }
    flushNotifications();
}

void TevoService::sendToOtherLbs(const char* id, LBS_TYPE type) {
    // Other types are ignored. For the default one the client is started before the identifier is
    // added to it.
    if (type != LBS_TYPE_DEFAULT) return;
    startLbsClient();
    mLbsSvrConn.addDevId(id);
}

void TevoService::callBackLbsOldOrNew(const char* id, bool flag) {
    if (id == nullptr) return;
    {
        Mutex::Autolock hold(mLock);
        // Devices that are not in the table are not announced. Nothing has been queued at this
        // point, so leaving without a flush loses nothing.
        if (findLocked(id) == nullptr) return;
        queueLocked(TEVO_NOTIFY_LBS_OLD_NEW, flag ? 1 : 0, 0, keyOf(id).c_str());
    }
    flushNotifications();
}

void TevoService::callDevLbsTime(const char* id, int time) {
    if (id == nullptr || time < 0) return;
    {
        Mutex::Autolock hold(mLock);
        // Drops the time when the state is zero or below, before the device is looked up or
        // changed.
        if (mState <= 0) return;
        sp<TevoDevice> device = findLocked(id);
        if (device == nullptr) return;
        device->setDevLbsTime(time);
        queueLocked(TEVO_NOTIFY_DEV_LBS_TIME, 0, 0, formatText("%s---%d", id, time));
    }
    flushNotifications();
}

// ---- LAN search callbacks (network thread) ----

void TevoService::inLanDevState(const char* id) {
    sp<TevoDevice> device;
    {
        Mutex::Autolock hold(mLock);
        device = findLocked(id);
        if (device == nullptr) return;
        // The same rule as for an online report: only a flow that has not gone beyond
        // SEARCH_FLOW_ENDED is made ready again.
        if (device->getCurrentFlow() <= SEARCH_FLOW_ENDED) device->setNextFlow(SEARCH_FLOW_READY);
        changeStateLocked(device, TEVO_STATE_LAN);
    }
    // Already on the network thread: the rule runs now, so the device has
    // its LAN record before the listener hears of the change.
    mPreConnectHelper->doTask(device, static_cast<int>(getId()), 0);
    flushNotifications();
}

void TevoService::removeLanDevState(const char* id) {
    {
        Mutex::Autolock hold(mLock);
        sp<TevoDevice> device = findLocked(id);
        // Only a device known through the LAN alone is given up. One in TEVO_STATE_ONLINE_AND_LAN
        // keeps its state and its UDP connection.
        if (device == nullptr || device->getDevState() != TEVO_STATE_LAN) return;
        device->resetUDPConn();
        changeStateLocked(device, TEVO_STATE_LOST);
    }
    flushNotifications();
}

// ---- Operations the relay itself does not use ----

void TevoService::stateChanged(const sp<TevoDevice>& device, ConnErrCode code) {
    // A failed connection to a device still in the LAN sets TEVO_STATE_LAN and stores no error.
    // Otherwise the code is kept as the device's error and also used directly as its new state, so
    // its numbers appear in the state notification.
    if (device == nullptr) return;
    const bool inLan = inLanDevice(device);
    {
        Mutex::Autolock hold(mLock);
        if (inLan) {
            changeStateLocked(device, TEVO_STATE_LAN);
        } else if (!device->isIPMode()) {
            device->setErrCode(code);
            changeStateLocked(device, code);
        }
    }
    flushNotifications();
}

void TevoService::onStateChanged(const sp<TevoDevice>& device, int state, bool) {
    if (device == nullptr) return;
    {
        Mutex::Autolock hold(mLock);
        // Takes the given state as it is, without asking the LAN search as stateChanged does.
        changeStateLocked(device, state);
    }
    flushNotifications();
}

void TevoService::callBackPushserverInfo(const char* id, const char* address, int port) {
    if (id == nullptr || address == nullptr) return;
    {
        Mutex::Autolock hold(mLock);
        queueLocked(TEVO_NOTIFY_PUSH_SERVER, 0, 0, formatText("%s:%s:%d", id, address, port));
    }
    flushNotifications();
}

// On entry size is the room in text, terminator included; on return it is the number of characters
// written, without the terminator. It is set to 0 first, so every early return reports an empty
// result.
void TevoService::getPushServerInfo(char* text, int& size, const char* id) {
    const int room = size;
    size = 0;
    if (text == nullptr || room <= 0) return;
    sp<TevoDevice> device;
    {
        Mutex::Autolock hold(mLock);
        if (mDevices.isEmpty()) serviceLog(MIR_LOG_ERROR, "mDevices size < 1");
        device = findLocked(id);
    }
    if (device == nullptr) return;
    tagPushSvrInfo push;
    device->getPushSvrInfo(push);
    const int written = snprintf(text, static_cast<size_t>(room), "%s:%s:%d", device->getGid(),
                                 push.address, push.port);
    // snprintf returns the length the full text would need. With room for 16 and a text of 20
    // characters, 15 were stored, and 15 is reported.
    size = written < room ? written : room - 1;
}

int TevoService::getDevEncType(const char* id) {
    sp<TevoDevice> device = findDevice(id);
    return device != nullptr ? device->getDevEncType() : 0;
}

void TevoService::setDevEncType(const char* id, int type) {
    if (id == nullptr || type != 1) return;
    Mutex::Autolock hold(mLock);
    mFunListDevices.add(keyOf(id), keyOf(id));
}

void TevoService::setAccountInfo(const char* user, const char* password) {
    Mutex::Autolock hold(mLock);
    // Null clears the value, and a longer text is cut to 127 characters. User and password change
    // under one hold of the lock, so they stay a pair.
    mAccountUser = user != nullptr ? std::string(user, strnlen(user, 127)) : std::string();
    mAccountPassword =
        password != nullptr ? std::string(password, strnlen(password, 127)) : std::string();
}

// Stores the flag and has the network thread apply it; if the post is refused, it is applied here.
// The task carries no value of its own, so after two quick calls both tasks apply the latest flag.
void TevoService::setPrintFlag1(bool print) {
    {
        Mutex::Autolock hold(mLock);
        mPrintFlag = print;
    }
    if (mEnv->triggerTask_l(&TevoService::onPrintFlagTask, this) == nullptr) setPrintFlag2();
}

void TevoService::onPrintFlagTask(void* data) {
    static_cast<TevoService*>(data)->setPrintFlag2();
}

void TevoService::setPrintFlag2() {
    bool print;
    {
        Mutex::Autolock hold(mLock);
        print = mPrintFlag;
    }
    setPrintFlag(print);
}

void TevoService::startLoop() {
    // Shares mStopLock with stop, so a loop cannot be restarted while the service is being shut
    // down. Not to be called on the network thread, which it may join.
    std::lock_guard<std::mutex> hold(mStopLock);
    if (state() == kStateStopped || mComponentsStopped.load()) return;
    // Two loops on one scheduler would race: only a loop that has ended is
    // started again.
    if (mNetworkThread.joinable()) {
        // A clear flag means the loop is still wanted, and there is nothing to do.
        if (!mStopFlag.load()) return;
        // A std::thread must be joined before another is assigned to it, or the program is
        // terminated.
        mNetworkThread.join();
    }
    startNetworkThread();
}

void TevoService::stopLoop() {
    // Only asks the loop to end: it neither waits nor stops the components. startLoop can run the
    // loop again, and shutDown joins the thread later.
    mStopFlag.store(true);
}

void TevoService::networkChange() {
    // While the location server still answers, the devices and their connections are left alone.
    if (mLbsSvrConn.getLbsState()) return;
    {
        Mutex::Autolock hold(mLock);
        for (size_t i = 0; i < mDevices.size(); ++i) {
            const sp<TevoDevice>& device = mDevices.valueAt(i);
            device->resetUDPConn();
            device->resetLanDevice();
            const int state = device->getDevState();
            // Relies on the order of the state numbers: the states from TEVO_STATE_LAN to
            // TEVO_STATE_ONLINE_AND_LAN become lost, and those outside the range stay.
            if (state >= TEVO_STATE_LAN && state <= TEVO_STATE_ONLINE_AND_LAN)
                changeStateLocked(device, TEVO_STATE_LOST);
        }
    }
    flushNotifications();
    // Posted after the lost states were queued, so a device that the new search finds again is
    // announced as lost first and in the LAN second.
    if (mEnv->triggerTask_l(&TevoService::onLanRestartTask, this) == nullptr)
        serviceLog(MIR_LOG_DEBUG, "LAN search restart not posted");
}

void TevoService::onLanRestartTask(void* data) {
    auto* service = static_cast<TevoService*>(data);
    // The old findings are cleared before the new search begins, so its results are not mixed with
    // those of the previous network.
    service->mSearchHandler->resetLanDev();
    service->mSearchHandler->searchInLan();
}

namespace {
// Carries a status report to the network thread. The identifier is copied, because the caller's
// pointer may be gone when the task runs.
struct PostedDevState : public RefBase {
    PostedDevState(TevoService* s, const char* deviceId, int st, bool rep)
        : service(s), id(keyOf(deviceId).c_str()), status(st), report(rep) {}
    TevoService* const service;
    const std::string id;
    const int status;
    const bool report;
};
}  // namespace

// The posted form of callBackDevState: it returns before the state has changed. If the post is
// refused, the report is logged and dropped.
void TevoService::callBackDevState_l(const char* id, int status, bool report) {
    if (id == nullptr) return;
    sp<RefBase> record = new PostedDevState(this, id, status, report);
    if (mEnv->triggerTask2_l(&TevoService::onDevStateTask, record, nullptr) == nullptr)
        serviceLog(MIR_LOG_DEBUG, "status of %s not posted", id);
}

void TevoService::onDevStateTask(const sp<RefBase>& data, const sp<RefBase>&) {
    auto* record = static_cast<PostedDevState*>(data.get());
    TevoService* service = record->service;
    // Only calls marked as reports touch the table of reported devices; the state change below
    // happens either way.
    if (record->report) {
        Mutex::Autolock hold(service->mLock);
        const String8 key(record->id.c_str());
        if (record->status == 1)
            service->mReportedOnline.add(key, 1);
        else
            service->mReportedOnline.removeItem(key);
    }
    // Outside the block above, because callBackDevState takes mLock itself and also asks the LAN
    // search, which must not happen under that lock.
    service->callBackDevState(record->id.c_str(), record->status, record->report);
}

}  // namespace mirado
