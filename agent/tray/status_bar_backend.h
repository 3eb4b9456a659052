// The native side of the status-bar bridge: the application object, its
// delegate and its event loop. The headless backend (headless_backend.h)
// has no status item; a desktop backend adds the status item and the menu
// behind the same operations.
//
// The backend tells the bridge when the application has finished launching,
// when it is about to terminate and when a menu item was clicked, all on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brevalt::tray {

struct AppDelegateCalls {
    std::function<void()> didFinishLaunching;             // main thread
    std::function<void()> willTerminate;                  // main thread, before the loop ends
    std::function<void(std::uint32_t)> menuItemSelected;  // main thread, the item's number
};

// What the native menu holds of one item.
struct NativeMenuItem {
    std::uint32_t id = 0;
    std::uint32_t parentId = 0;  // 0: the status menu itself
    std::string title;
    std::string tooltip;
    bool disabled = false;
    bool checked = false;
    bool checkable = false;  // carried, not shown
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

    // Runs the application event loop without setting up the agent window.
    // Main thread only; returns as configureAppWindow does.
    virtual void runApplication() = 0;

    // Any thread, without waiting: later, on the main thread, loads
    // `address` in the agent window's web view and shows the window. Nothing
    // happens while the window has not been set up.
    virtual void showAppWindow(const std::string& address) = 0;

    // Asks the application to terminate. Any thread.
    virtual void quit() = 0;

    // The status item and its menu. Main thread only (the bridge carries the
    // calls there). A change made before the application has finished
    // launching changes nothing visible.
    //
    // The status image from icon-file bytes (never empty).
    virtual void setIcon(const std::vector<std::uint8_t>& iconFile, bool isTemplate) = 0;
    virtual void setTitle(const std::string& title) = 0;
    // Adds the item when its number is new, else changes the item that has it.
    virtual void addOrUpdateMenuItem(const NativeMenuItem& item) = 0;
    virtual void addSeparator(std::uint32_t id) = 0;
    // Makes the item with this number visible or hides it; nothing when
    // there is none.
    virtual void showMenuItem(std::uint32_t id) = 0;
    virtual void hideMenuItem(std::uint32_t id) = 0;
    // The status item's tooltip.
    virtual void setTooltip(const std::string& tooltip) = 0;
    // The image of the item with this number, from icon-file bytes (never
    // empty); nothing when there is no such item.
    virtual void setMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) = 0;
};

}  // namespace brevalt::tray
