/*
 * Moves each device's pre-connection through numbered steps. doTask registers a task and starts a
 * punch helper, whose server answer reaches onUdpSvrResponse; that either opens the private
 * address or asks for a punch, and onPunchResponse then opens a connection over the punched
 * socket. Once a connection is open, a repeating timer polls it through onCheck. A failure goes to
 * onConnectFailed, which picks the next step or gives up, and a success goes to onTaskFinish,
 * which writes the device record under the service lock. Tasks end in destroyTask, which releases
 * what they hold.
 */
#include "relay/p2p/pre_connect_helper.h"

#include <cstdio>
#include <cstring>

#include "relay/foundation/a_looper.h"
#include "relay/net/connection0.h"
#include "relay/net/print_flag.h"
#include "relay/net/udt_connection.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

// Sixteen bytes fit the longest dotted IPv4 text, 15 characters and the terminator; longer input
// is cut and null becomes an empty text.
void copyAddress(char (&out)[16], const char* text) {
    snprintf(out, sizeof out, "%s", text != nullptr ? text : "");
}

}  // namespace

int PreConnectHelper::stop() {
    // The tasks are torn down with remove false, because removing entries here would shift the
    // indexes under the loop; the map is emptied afterwards in one go.
    for (size_t i = 0; i < tasks_.size(); ++i) {
        sp<PreConnectTask> task = tasks_.valueAt(i);
        destroyTask(task, false);
    }
    tasks_.clear();
    return 0;
}

sp<PreConnectTask> PreConnectHelper::taskFor(const char* id) const {
    if (id == nullptr) return nullptr;
    return tasks_.valueFor(String8(id));
}

// A return of 0 does not prove that a task started: it also covers a null device, a device in the
// LAN, missing server details and a task already running for the same gid.
int PreConnectHelper::doTask(const sp<TevoDevice>& device, int id, int) {
    if (device == nullptr || service_ == nullptr) return 0;
    if (service_->inLanDevice(device)) return 0;
    {
        Mutex::Autolock hold(service_->lock());
        if (device->haveUDPPreConnectRs2()) return -2;
    }
    char address[128] = {};
    int port = 0;
    if (!service_->getZelInfoByDevId(device->getGid(), address, port)) return 0;
    const String8 key(device->getGid());
    if (tasks_.indexOfKey(key) >= 0) return 0;
    {
        Mutex::Autolock hold(service_->lock());
        // Clearing comes after the checks, so a declined call leaves the device record as it was,
        // and a running task's device is not cleared under it.
        device->clearPreConnection();
    }
    sp<PreConnectTask> task = new PreConnectTask(id, device, this);
    // The task must be in the map before its first step: if the punch helper cannot start,
    // destroyTask removes the entry, and adding it later would leave a dead task that blocks new
    // ones for this gid.
    tasks_.add(key, task);
    nextConnectingStep(task, CONNECTING_STEP_SERVER);
    return 0;
}

void PreConnectHelper::restartPunchHelper(const sp<PreConnectTask>& task) {
    if (task->punchHelper != nullptr) task->punchHelper->stop(0);
    task->punchHelper = new PunchHelper(service_, this, static_cast<unsigned>(task->id));
    // The task may be gone from the map when this returns. The callers hold their own reference,
    // so the object itself is still valid for them.
    if (task->punchHelper->start(task->device, 0) < 0) destroyTask(task, true);
}

void PreConnectHelper::nextConnectingStep(const sp<PreConnectTask>& task, ConnectingStep step) {
    task->step = step;
    switch (step) {
        case CONNECTING_STEP_TCP:
            task->mode = CONNECT_MODE_TCP;
            task->budgetMs = 10000;
            break;
        // The three server steps do the same work with a fresh punch helper; they differ in the
        // step number, which later tells onUdpSvrResponse which punch to ask for.
        case CONNECTING_STEP_SERVER:
        case CONNECTING_STEP_SERVER_AGAIN:
        case CONNECTING_STEP_SERVER_REVERSE:
            restartPunchHelper(task);
            break;
        case CONNECTING_STEP_PRIVATE:
            task->mode = CONNECT_MODE_UDP_PRIVATE;
            task->budgetMs = 5000;
            break;
        // No time budget is set for a punch here; onPunchResponse sets it once there is a socket
        // to poll.
        case CONNECTING_STEP_PUNCH_1:
            task->mode = CONNECT_MODE_PUNCH_1;
            if (task->punchHelper != nullptr) task->punchHelper->punch(1, 0);
            break;
        case CONNECTING_STEP_PUNCH_2:
            task->mode = CONNECT_MODE_PUNCH_2;
            if (task->punchHelper != nullptr) task->punchHelper->punch(2, 0);
            break;
        // This third kind of punch has no mode of its own and is recorded as CONNECT_MODE_PUNCH_2.
        case CONNECTING_STEP_PUNCH_3:
            task->mode = CONNECT_MODE_PUNCH_2;
            if (task->punchHelper != nullptr) task->punchHelper->punch(3, 0);
            break;
        default:
            break;
    }
}

void PreConnectHelper::onUdpSvrResponse(const char* id, int result) {
    // The lookup goes by id because the answer arrives later: if the task has ended meanwhile,
    // nothing is found and the answer is dropped.
    sp<PreConnectTask> task = taskFor(id);
    if (task == nullptr) return;
    if (result != 0) {
        destroyTask(task, true);
        return;
    }
    sp<PunchHelper> punch = task->punchHelper;
    if (punch == nullptr) return;
    // The private address gets one try per task. Without the flag, the answer to the second server
    // query would lead back to the private address that has already failed, and the second punch
    // would not be reached.
    if (!task->sameAddressChecked) {
        task->sameAddressChecked = true;
        bool same = false;
        char address[16] = {};
        uint16_t port = 0;
        punch->sameExtIp(&same, address, sizeof address, port);
        if (same) {
            copyAddress(task->address, address);
            task->port = port;
            task->mode = CONNECT_MODE_UDP_PRIVATE;
            task->step = CONNECTING_STEP_PRIVATE;
            task->budgetMs = 5000;
            onOpenTaskConnection(task, CONNECT_MODE_UDP_PRIVATE);
            return;
        }
    }
    if (punch->mayPunch() != 0) {
        destroyTask(task, true);
        return;
    }
    // The comparisons rely on the numeric order of ConnectingStep: an answer at step 2 leads to
    // punch 1, at step 5 to punch 2 and at step 7 to punch 3.
    if (task->step <= CONNECTING_STEP_PRIVATE)
        nextConnectingStep(task, CONNECTING_STEP_PUNCH_1);
    else if (task->step <= CONNECTING_STEP_SERVER_AGAIN)
        nextConnectingStep(task, CONNECTING_STEP_PUNCH_2);
    else
        nextConnectingStep(task, CONNECTING_STEP_PUNCH_3);
}

void PreConnectHelper::onPunchResponse(const char* id, int result, const sp<Connection1>& socket,
                                       const char* address, uint16_t port) {
    sp<PreConnectTask> task = taskFor(id);
    if (task == nullptr) return;
    // A failed punch ends the whole task here. The fallbacks in onConnectFailed serve connections
    // that were opened but did not complete.
    if ((result != 1 && result != 2) || address == nullptr || *address == '\0' || port == 0 ||
        socket == nullptr) {
        destroyTask(task, true);
        return;
    }
    if (task->punchHelper != nullptr) task->punchHelper->disableBgHandling();
    copyAddress(task->address, address);
    task->port = port;
    sp<UdtConnection> connection =
        new UdtConnection(service_->envir(), socket, task->address, port, task->id);
    if (connection->openConnection(0) < 0) {
        destroyTask(task, true);
        return;
    }
    task->connection = connection;
    task->udpSocket = socket;
    if (task->punchHelper != nullptr) task->punchHelper->setConnectionToNULL();
    // Counted down by 100 per check, 10000 allows 100 polls and 5000 allows 50.
    task->budgetMs = result == 1 ? 10000 : 5000;
    checkConnTask(task);
}

void PreConnectHelper::onOpenTaskConnection(const sp<PreConnectTask>& task, ConnectMode mode) {
    closeLastConnection(task);
    if (openTaskConnection(task, mode) != 0) {
        destroyTask(task, true);
        return;
    }
    checkConnTask(task);
}

int PreConnectHelper::openTaskConnection(const sp<PreConnectTask>& task, ConnectMode mode) {
    const sp<MyUsageEnvironment>& env = service_->envir();
    if (mode == CONNECT_MODE_LAN_UDT || mode == CONNECT_MODE_UDP_PRIVATE) {
        sp<Connection1> udp = new Connection1(env, static_cast<uint32_t>(task->id));
        sp<UdtConnection> connection =
            new UdtConnection(env, udp, task->address, task->port, task->id);
        // Stored before it is opened, so that when opening fails the caller's destroyTask still
        // finds the connection and disconnects it.
        task->connection = connection;
        task->udpSocket = udp;
        return connection->openConnection(0);
    }
    if (mode == CONNECT_MODE_LAN_TCP || mode == CONNECT_MODE_TCP) {
        task->connection = new Connection0(env, task->address, task->port, task->id);
        return task->connection->openConnection(0);
    }
    // Other modes, such as the punched ones, cannot be opened from an address alone; the nonzero
    // result makes the caller end the task.
    return -2;
}

void PreConnectHelper::closeLastConnection(const sp<PreConnectTask>& task) {
    if (task->connection == nullptr) return;
    task->connection->disconnect();
    task->connection = nullptr;
}

void PreConnectHelper::checkConnTask(const sp<PreConnectTask>& task) {
    TaskScheduler& scheduler = service_->envir()->taskScheduler();
    // Dropping the earlier timer first keeps one pending check per task.
    scheduler.unscheduleDelayedTask(task->checkTimer);
    task->checkTimer = scheduler.scheduleDelayedTask(
        kCheckUs, &PreConnectHelper::checkConnTaskHandler, task.get());
}

void PreConnectHelper::checkConnTaskHandler(void* raw) {
    // The task is alive: ending it cancels this timer first.
    sp<PreConnectTask> task = static_cast<PreConnectTask*>(raw);
    // This timer has fired, so its token is spent; a zero keeps destroyTask from cancelling it.
    task->checkTimer = 0;
    task->helper->onCheck(task);
}

void PreConnectHelper::delayPunchRvsTaskHandler(void* raw) {
    sp<PreConnectTask> task = static_cast<PreConnectTask*>(raw);
    task->helper->nextConnectingStep(task, CONNECTING_STEP_SERVER_REVERSE);
}

void PreConnectHelper::onCheck(const sp<PreConnectTask>& task) {
    if (task->budgetMs <= 0 || task->connection == nullptr) {
        onConnectFailed(task);
        return;
    }
    // 0 means connected, -2 or lower means still in progress, and other values count as failure.
    const int result = task->connection->waitConnected(1);
    // The 100 ms match the timer period kCheckUs, so the two must change together. A budget of
    // 5000 gives 50 polls, and the 51st check finds it used up and fails the step.
    task->budgetMs -= 100;
    if (result <= -2) {
        checkConnTask(task);
    } else if (result == 0) {
        onTaskFinish(task, CONN_ERR_NONE);
    } else {
        onConnectFailed(task);
    }
}

// From the private address the usual chain is step 3, 4, 5, 6 and then the end: private, first
// punch, new server query, second punch. Each mode that fails is noted on the device on the way.
void PreConnectHelper::onConnectFailed(const sp<PreConnectTask>& task) {
    switch (task->step) {
        case CONNECTING_STEP_TCP:
            task->device->setUnableConnMode(CONNECT_MODE_TCP);
            nextConnectingStep(task, CONNECTING_STEP_SERVER);
            break;
        case CONNECTING_STEP_PRIVATE:
            task->device->setUnableConnMode(CONNECT_MODE_UDP_PRIVATE);
            // The punch helper that got the server's answer is still in place, so the first punch
            // needs no new query.
            nextConnectingStep(task, CONNECTING_STEP_PUNCH_1);
            break;
        case CONNECTING_STEP_PUNCH_1:
            task->device->setUnableConnMode(CONNECT_MODE_PUNCH_1);
            closeLastConnection(task);
            nextConnectingStep(task, CONNECTING_STEP_SERVER_AGAIN);
            break;
        case CONNECTING_STEP_PUNCH_2:
            service_->envir()->taskScheduler().unscheduleDelayedTask(task->checkTimer);
            task->device->setUnableConnMode(CONNECT_MODE_PUNCH_2);
            destroyTask(task, true);
            break;
        case CONNECTING_STEP_PUNCH_3:
            task->device->setUnableConnMode(CONNECT_MODE_PUNCH_2);
            destroyTask(task, true);
            break;
        default:
            break;
    }
}

void PreConnectHelper::onTaskFinish(const sp<PreConnectTask>& task, ConnErrCode code) {
    if (code == CONN_ERR_NONE) {
        Mutex::Autolock hold(service_->lock());
        const ConnectMode mode = task->mode;
        // These modes leave a UDP socket worth keeping, so it goes into the record along with the
        // address; a TCP result stores just mode, address and port.
        if (mode == CONNECT_MODE_LAN_UDT || mode == CONNECT_MODE_UDP_PRIVATE ||
            mode == CONNECT_MODE_PUNCH_1 || mode == CONNECT_MODE_PUNCH_2)
            task->device->setUDPPreConnectRs(task->udpSocket, mode, task->address, task->port);
        else
            task->device->setTCPPreConnectRs(mode, task->address, task->port);
        // The hole keeper measures silence from this time. With an old value its next scan could
        // drop the new path at once.
        task->device->setLastConnectedTime(ALooper::GetNowUs());
        task->device->setNextFlow(SEARCH_FLOW_PRECONNECTED);
        netLog("PreConnectHelper", "id: %d, %s pre-connected, mode %d, %s:%u", task->id,
               task->device->getGid(), mode, task->address, task->port);
    }
    // The lock ended with the block above, so the teardown runs without it. It disconnects the
    // connection used for the handshake, while the UDP socket stays with the device record.
    destroyTask(task, true);
}

void PreConnectHelper::destroyTask(const sp<PreConnectTask>& task, bool remove) {
    if (task->punchHelper != nullptr) {
        task->punchHelper->stop(0);
        task->punchHelper = nullptr;
    }
    closeLastConnection(task);
    if (task->checkTimer != 0)
        service_->envir()->taskScheduler().unscheduleDelayedTask(task->checkTimer);
    // The key is the same gid that doTask used. Removing it lets a later doTask start afresh for
    // this device.
    if (remove) tasks_.removeItem(String8(task->device->getGid()));
}

}  // namespace mirado
