#include "relay/net/domain_handler.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "relay/net/socket_helpers.h"

namespace mirado {

struct DomainHandler::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<sp<DomainTask>> jobs;
    bool started = false;
    bool threadRunning = false;
    sp<MyUsageEnvironment> env;
    SystemLookup lookup = nullptr;
};

DomainHandler::DomainHandler(const sp<MyUsageEnvironment>& env, SystemLookup lookup)
    : state_(std::make_shared<State>()) {
    state_->env = env;
    state_->lookup = lookup != nullptr ? lookup : resolveIPv4;
}

DomainHandler::~DomainHandler() {
    stop();
}

int DomainHandler::start() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) return 0;
    if (!state_->threadRunning) {
        try {
            std::thread worker(run, state_);
            pthread_setname_np(worker.native_handle(), "DomainHandler");
            worker.detach();
        } catch (const std::system_error&) {
            return -1;
        }
        state_->threadRunning = true;
    }
    state_->started = true;
    return 0;
}

void DomainHandler::stop() {
    std::deque<sp<DomainTask>> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->started = false;
        dropped.swap(state_->jobs);
    }
    state_->wake.notify_all();
}

int DomainHandler::doDNS(const sp<DomainTask>& task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->started) return -1;
        auto& jobs = state_->jobs;
        for (auto it = jobs.begin(); it != jobs.end(); ++it) {
            if ((*it)->getKey() == task->getKey()) {
                jobs.erase(it);
                break;
            }
        }
        jobs.push_back(task);
    }
    state_->wake.notify_all();
    return 0;
}

void DomainHandler::cancelDoDns(const sp<DomainTask>& task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& jobs = state_->jobs;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if ((*it)->getKey() == task->getKey()) {
            jobs.erase(it);
            return;
        }
    }
}

void DomainHandler::run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return !state->started || !state->jobs.empty(); });
        if (!state->started) break;
        sp<DomainTask> task = state->jobs.front();
        state->jobs.pop_front();
        lock.unlock();
        in_addr address{};
        int result = -1;
        if (state->lookup(task->getHost(), &address)) {
            char text[16];
            inet_ntop(AF_INET, &address, text, sizeof text);
            task->setAddress(text);
            result = 0;
        }
        lock.lock();
        if (state->started) task->postTaskDone(state->env.get(), result);
        lock.unlock();
        // Dropped without the lock: the last reference may end the resolver,
        // which stops this handler.
        task = nullptr;
        lock.lock();
    }
    state->threadRunning = false;
}

}  // namespace mirado
