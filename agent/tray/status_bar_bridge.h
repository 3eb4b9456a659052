// The logic side of the status-bar bridge: what the agent's tasks call to
// reach the application, which lives on the main thread.
//
// Register() stores the ready and exit callbacks and installs the delegate;
// configureWebview() then runs the application event loop on the main
// thread. Once the application has finished launching, the ready callback
// runs on a task of its own; when the application is about to terminate, the
// exit callback runs on the main thread. runOnMain() is the one way other
// tasks change anything the application owns.
//
// The status item and its menu: AddMenuItem() and AddSeparator() take the
// next item number (the first is 1); every change of an item, the image or
// the title is carried out on the main thread while the caller waits. A
// click reaches the item's ClickedCh only while a task waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tray/click_channel.h"
#include "agent/tray/status_bar_backend.h"

namespace brevalt::tray {

class StatusBarBridge;

// One item of the status menu. Made by StatusBarBridge::AddMenuItem, which
// owns it for the bridge's life. Show, Enable and Disable may be called from
// any task, one task at a time per item.
class MenuItem {
  public:
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    ClickChannel ClickedCh;

    std::uint32_t id() const { return id_; }
    bool disabled() const { return disabled_.load(); }

    void Show();
    void Hide();
    void Enable();
    void Disable();

  private:
    friend class StatusBarBridge;
    MenuItem(StatusBarBridge& bridge, std::uint32_t id, std::string title, std::string tooltip)
        : bridge_(bridge), id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}
    void update();

    StatusBarBridge& bridge_;
    const std::uint32_t id_;
    const std::string title_;
    const std::string tooltip_;
    std::atomic<bool> disabled_{false};
    std::atomic<bool> checked_{false};
    std::atomic<bool> isCheckable_{false};
};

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

    // Main thread: Register() followed by the application loop, with no
    // agent window (this program enters the loop through configureWebview).
    void Run(std::function<void()> onReady, std::function<void()> onExit);

    // Any task, without waiting: loads `address` in the agent window and
    // shows it, on the main thread; nothing before the window is configured.
    void showAppWindow(const std::string& address);

    // Any task: runs `work` on the main thread and waits for it. Returns
    // false, without running it, once the application has ended.
    bool runOnMain(std::function<void()> work);

    // Any task: asks the application to quit; only the first call counts.
    void Quit();

    // Any task: a new item at the end of the menu, shown and enabled. The
    // bridge owns it.
    MenuItem* AddMenuItem(const std::string& title, const std::string& tooltip);
    // Any task: a separator at the end of the menu; it takes a number too.
    void AddSeparator();
    // Any task: the status item's title and image (icon-file bytes, not
    // empty; this program never asks for a template image).
    void SetTitle(const std::string& title);
    void SetTemplateIcon(const std::vector<std::uint8_t>& iconFile);
    // Any task: the status item's tooltip (this program sets none).
    void SetTooltip(const std::string& tooltip);
    // Any task: the image of the item with this number (icon-file bytes, not
    // empty).
    void SetMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id);

    // A click on the item with this number, from the native side: handed to
    // a task waiting on its channel, else dropped. An unknown number logs
    // "No menu item with ID <n>" to standard error.
    void barnixMenuItemSelected(std::uint32_t id);

  private:
    friend class MenuItem;
    void barnixReady();
    void barnixExit();

    std::unique_ptr<StatusBarBackend> backend_;
    std::function<void()> onExit_;
    std::promise<void> readySignal_;
    std::shared_future<void> ready_;
    std::thread readyTask_;
    std::once_flag readyOnce_;
    std::once_flag quitOnce_;

    std::atomic<std::uint32_t> currentID_{0};
    std::shared_mutex menuItemsLock_;
    std::map<std::uint32_t, std::unique_ptr<MenuItem>> menuItems_;
};

// The agent's bridge, made on first use (call it first on the main thread):
// the desktop backend when the program has a display and
// BREVALT_TRAY_BACKEND is not "headless", else the headless one. SIGTERM
// and SIGINT quit it.
StatusBarBridge& statusBarBridge();

}  // namespace brevalt::tray
