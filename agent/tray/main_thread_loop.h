// The event loop of the program's main thread, headless form.
//
// The thread that creates the loop is its main thread; only it may call
// run(). Every other operation may be called from any thread. Work handed
// over with runSync() is carried out on the main thread one piece at a time,
// in the order it arrives, while the caller waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brevalt::tray {

class MainThreadLoop {
  public:
    MainThreadLoop();
    MainThreadLoop(const MainThreadLoop&) = delete;
    MainThreadLoop& operator=(const MainThreadLoop&) = delete;

    // True on the thread that created the loop.
    bool onMainThread() const;

    // Runs queued work until stop() has been called and the queue is empty.
    // Main thread only; returns at once when called from another thread.
    void run();

    // Runs `work` on the main thread and returns when it is done; runs it
    // inline when called on the main thread. Work handed over before run()
    // waits for it. Returns false without running `work` once the loop has
    // ended.
    bool runSync(std::function<void()> work);

    // Queues `work` without waiting. Returns false once the loop has ended.
    bool post(std::function<void()> work);

    // Lets run() return after the work queued so far.
    void stop();

  private:
    const std::thread::id mainThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool ended_ = false;
};

}  // namespace brevalt::tray
