/*
 * Passes work from other threads to the main thread through a queue under one mutex.
 */
#include "agent/tray/main_thread_loop.h"

#include <future>

namespace brevalt::tray {

MainThreadLoop::MainThreadLoop() : mainThread_(std::this_thread::get_id()) {}

bool MainThreadLoop::onMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

void MainThreadLoop::run() {
    if (!onMainThread()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stop() was called, so work queued before the end still runs.
        if (queue_.empty()) break;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked so that the work itself can call post() or stop().
        lock.unlock();
        work();
        lock.lock();
    }
    // Set under the same lock that saw the queue empty: post() either gets its work run or returns
    // false, so runSync cannot wait on forgotten work.
    ended_ = true;
}

bool MainThreadLoop::post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(work));
    changed_.notify_all();
    return true;
}

bool MainThreadLoop::runSync(std::function<void()> work) {
    if (onMainThread()) {
        work();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!post([work = std::move(work), done] {
            work();
            done->set_value();
        })) {
        return false;
    }
    finished.wait();
    return true;
}

void MainThreadLoop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

}  // namespace brevalt::tray
