// The status-bar backend of a machine without a desktop: a main-thread event
// loop and the delegate's launch and terminate calls, no status item and no
// window. SIGTERM and SIGINT, when asked for, request the same orderly
// termination as a quit. Create it on the main thread.
#pragma once

#include <mutex>

#include "agent/tray/main_thread_loop.h"
#include "agent/tray/status_bar_backend.h"

namespace brevalt::tray {

class HeadlessBackend : public StatusBarBackend {
  public:
    // With `quitOnSignals`, SIGTERM and SIGINT call quit(); at most one
    // backend of a process may ask for that.
    explicit HeadlessBackend(bool quitOnSignals);
    ~HeadlessBackend() override;

    void registerDelegate(AppDelegateCalls calls) override;
    bool runOnMain(std::function<void()> work) override;
    void configureAppWindow(const std::string& title, int width, int height) override;
    // Only the first call counts, whether it comes from the bridge or from a
    // signal.
    void quit() override;

  private:
    MainThreadLoop loop_;
    AppDelegateCalls calls_;
    bool quitOnSignals_;
    std::once_flag quitOnce_;
};

}  // namespace brevalt::tray
