// The logic side of the status-bar bridge: what the agent's tasks call to
// reach the application, which lives on the main thread.
//
// Register() stores the ready and exit callbacks and installs the delegate;
// configureWebview() then runs the application event loop on the main
// thread. Once the application has finished launching, the ready callback
// runs on a task of its own; when the application is about to terminate, the
// exit callback runs on the main thread. runOnMain() is the one way other
// tasks change anything the application owns. The menu items of the tray
// build on the same bridge.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/tray/status_bar_backend.h"

namespace brevalt::tray {

class StatusBarBridge {
  public:
    explicit StatusBarBridge(std::unique_ptr<StatusBarBackend> backend);
    // Joins the ready task; a ready callback must have returned by then.
    ~StatusBarBridge();
    StatusBarBridge(const StatusBarBridge&) = delete;
    StatusBarBridge& operator=(const StatusBarBridge&) = delete;

    // Main thread, once, before configureWebview(). Either callback may be
    // empty.
    void Register(std::function<void()> onReady, std::function<void()> onExit);

    // Main thread: runs the application until it terminates.
    void configureWebview(const std::string& title, int width, int height);

    // Any task: runs `work` on the main thread and waits for it. Returns
    // false, without running it, once the application has ended.
    bool runOnMain(std::function<void()> work);

    // Any task: asks the application to quit; only the first call counts.
    void Quit();

  private:
    void barnixReady();
    void barnixExit();

    std::unique_ptr<StatusBarBackend> backend_;
    std::function<void()> onExit_;
    std::promise<void> readySignal_;
    std::shared_future<void> ready_;
    std::thread readyTask_;
    std::once_flag readyOnce_;
    std::once_flag quitOnce_;
};

// The agent's bridge, headless, made on first use (call it first on the
// main thread). SIGTERM and SIGINT quit it.
StatusBarBridge& statusBarBridge();

}  // namespace brevalt::tray
