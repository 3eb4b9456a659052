// The native side of the status-bar bridge: the application object, its
// delegate and its event loop. The headless backend (headless_backend.h)
// has no status item; a desktop backend adds the status item and the menu
// behind the same operations.
//
// The backend tells the bridge when the application has finished launching
// and when it is about to terminate, both on the main thread.
#pragma once

#include <functional>
#include <string>

namespace brevalt::tray {

struct AppDelegateCalls {
    std::function<void()> didFinishLaunching;  // main thread
    std::function<void()> willTerminate;       // main thread, before the loop ends
};

class StatusBarBackend {
  public:
    virtual ~StatusBarBackend() = default;

    // Installs the application delegate. Main thread, before the loop runs.
    virtual void registerDelegate(AppDelegateCalls calls) = 0;

    // Runs `work` on the main thread and waits for it (inline on the main
    // thread). Returns false without running it once the loop has ended.
    virtual bool runOnMain(std::function<void()> work) = 0;

    // Sets up the (never shown) agent window and runs the application event
    // loop. Main thread only; returns once the application has terminated,
    // after willTerminate has run.
    virtual void configureAppWindow(const std::string& title, int width, int height) = 0;

    // Asks the application to terminate. Any thread.
    virtual void quit() = 0;
};

}  // namespace brevalt::tray
