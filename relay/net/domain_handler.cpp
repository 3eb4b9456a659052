#include "relay/net/domain_handler.h"

#include <arpa/inet.h>

#include "relay/net/socket_helpers.h"

namespace mirado {

DomainHandler::DomainHandler(const sp<MyUsageEnvironment>& env, SystemLookup lookup)
    : env_(env), lookup_(lookup != nullptr ? lookup : resolveIPv4) {}

DomainHandler::~DomainHandler() {
    // On the looper's own thread (the last reference went with a job) the stop
    // returns at once; from another thread no look-up is running, as a running
    // one holds the handler.
    if (looper_ != nullptr) {
        looper_->unregisterHandler(reflector_->id());
        looper_->stop();
    }
}

int DomainHandler::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return 0;
    if (looper_ == nullptr) {
        sp<ALooper> looper = new ALooper;
        looper->setName("DomainHandler");
        sp<AHandlerReflector<DomainHandler>> reflector = new AHandlerReflector<DomainHandler>(this);
        looper->registerHandler(reflector);
        if (looper->start(false, false, 0) != OK) {
            looper->unregisterHandler(reflector->id());
            return -1;
        }
        looper_ = looper;
        reflector_ = reflector;
    }
    started_ = true;
    return 0;
}

void DomainHandler::stop() {
    KeyedVector<uint16_t, sp<DomainTask>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    // Released after the lock: a task's owner may stop this handler as it goes.
    dropped = jobs_;
    jobs_ = KeyedVector<uint16_t, sp<DomainTask>>();
}

int DomainHandler::doDNS(const sp<DomainTask>& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || task == nullptr) return -1;
        if (jobs_.add(task->getKey(), task) < 0) return -1;
    }
    postLookUp();
    return 0;
}

void DomainHandler::cancelDoDns(const sp<DomainTask>& task) {
    if (task == nullptr) return;
    sp<DomainTask> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    const ssize_t index = jobs_.indexOfKey(task->getKey());
    if (index < 0) return;
    dropped = jobs_.valueAt(static_cast<size_t>(index));
    jobs_.removeItemsAt(static_cast<size_t>(index));
}

void DomainHandler::postLookUp() {
    (new AMessage(kWhatLookUp, reflector_->id()))->post();
}

void DomainHandler::onMessageReceived(const sp<AMessage>& msg) {
    if (msg->what() != kWhatLookUp) return;
    sp<DomainTask> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || jobs_.isEmpty()) return;
        task = jobs_.valueAt(0);  // the lowest key
        jobs_.removeItemsAt(0);
    }
    in_addr address{};
    int result = -1;
    if (lookup_(task->getHost(), &address)) {
        char text[16];
        inet_ntop(AF_INET, &address, text, sizeof text);
        task->setAddress(text);
        result = 0;
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) {
            task->postTaskDone(env_.get(), result);
            more = !jobs_.isEmpty();
        }
    }
    // Dropped without the lock: the last reference may end the resolver, which
    // stops this handler.
    task = nullptr;
    if (more) postLookUp();
}

}  // namespace mirado
