// The status-bar backend of a machine without a desktop: a main-thread event
// loop and the delegate's launch and terminate calls, no window. It keeps
// the status item and its menu as plain records and logs every change as an
// info line ("tray: ..."), so the menu can be followed in the agent's log.
//
// A control socket, when asked for, lets a test or a shell drive the menu:
// a local stream socket that takes one command a line and answers one line:
//   click <n>   a click on the item with number n ("ok")
//   quit        asks the application to terminate ("ok")
//   menu        the status item and its menu as one line:
//               icon=#rrggbb title="..." items=1:"Label":enabled,3:-,...
//               (icon: the colour at the image's centre, "none" without one;
//               an item is "enabled" or "disabled", "hidden" when not shown)
//   layout      where the status button puts its image, as the platform's
//               cell positions: 0 no image, 1 image only (empty title), 2
//               image left of the title
// The agent window is a record too: configured, and shown with its address.
// SIGTERM and SIGINT, when asked for, request the same orderly termination
// as a quit. Create it on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tray/main_thread_loop.h"
#include "agent/tray/status_bar_backend.h"

namespace brevalt::tray {

class HeadlessBackend : public StatusBarBackend {
  public:
    // With `quitOnSignals`, SIGTERM and SIGINT call quit(); at most one
    // backend of a process may ask for that. With a `controlSocket` path, the
    // control socket listens there (mode 0600; an old socket file is
    // replaced); a socket that cannot be made is logged and left out.
    explicit HeadlessBackend(bool quitOnSignals, const std::string& controlSocket = "");
    ~HeadlessBackend() override;

    void registerDelegate(AppDelegateCalls calls) override;
    bool runOnMain(std::function<void()> work) override;
    void configureAppWindow(const std::string& title, int width, int height) override;
    void runApplication() override;
    void showAppWindow(const std::string& address) override;
    // Only the first call counts, whether it comes from the bridge, from a
    // signal or from the control socket.
    void quit() override;

    void setIcon(const std::vector<std::uint8_t>& iconFile, bool isTemplate) override;
    void setTitle(const std::string& title) override;
    void addOrUpdateMenuItem(const NativeMenuItem& item) override;
    void addSeparator(std::uint32_t id) override;
    void showMenuItem(std::uint32_t id) override;
    void hideMenuItem(std::uint32_t id) override;
    void setTooltip(const std::string& tooltip) override;
    void setMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) override;

    // The "menu" and "layout" answers of the control socket. Main thread.
    std::string describe() const;
    int imagePosition() const;
    // The image of an item (its colour at the centre, "none" without one,
    // empty when there is no such item), and the agent window: "hidden" or
    // "shown <address>". Main thread.
    std::string itemIcon(std::uint32_t id) const;
    std::string window() const;

  private:
    struct Entry {
        NativeMenuItem item;
        bool separator = false;
        bool hidden = false;
        std::string icon = "none";
    };

    void serveControl();
    std::string command(const std::string& line);

    MainThreadLoop loop_;
    AppDelegateCalls calls_;
    bool quitOnSignals_;
    std::once_flag quitOnce_;

    // Main thread only.
    bool launched_ = false;
    std::string icon_ = "none";
    std::string title_;
    std::vector<Entry> menu_;
    bool windowConfigured_ = false;
    std::string windowAddress_;  // empty while the window is not shown

    std::string controlPath_;
    int controlFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread controlTask_;
};

}  // namespace brevalt::tray
