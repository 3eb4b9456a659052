// Test helper: runs a MyUsageEnvironment's loop on a thread of its own, as
// the network thread, and runs code on it; and a loopback UDP socket. For
// tests only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/test_support/wait_until.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class TestLoop {
  public:
    // Starts env (unless told not to) and its loop.
    explicit TestLoop(const sp<MyUsageEnvironment>& env, bool startEnv = true) : env_(env) {
        if (startEnv) env_->start();
        thread_ = std::thread([this] {
            loopId_ = std::this_thread::get_id();
            env_->taskScheduler().doEventLoop(&stop_);
        });
    }
    ~TestLoop() { join(); }
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;

    // Ends the loop and stops env, which drops what it still holds (delayed
    // calls may hold connections that hold env).
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        env_->stop();
    }
    std::thread::id id() const { return loopId_; }

    // Returns once the loop has gone through a whole pass begun after the
    // call: every task due on the clock as it now stands has run. Posted
    // work runs before a pass's due tasks, hence the second round trip.
    void finishPass() {
        run([] {});
        run([] {});
    }

    // Runs fn on the loop thread and waits for it.
    void run(std::function<void()> fn) {
        struct Call {
            std::function<void()> fn;
            std::promise<void> done;
        } call{std::move(fn), {}};
        auto future = call.done.get_future();
        ASSERT_NE(env_->triggerTask_l(
                      [](void* data) {
                          auto* c = static_cast<Call*>(data);
                          c->fn();
                          c->done.set_value();
                      },
                      &call),
                  nullptr);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

  private:
    sp<MyUsageEnvironment> env_;
    std::atomic<bool> stop_{false};
    std::atomic<std::thread::id> loopId_;
    std::thread thread_;
};

using brevalt::waitUntil;

// A UDP socket bound to 127.0.0.1 on a free port (in *port); -1 on failure.
inline int loopbackUdpSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace mirado
