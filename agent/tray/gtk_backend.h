// The status-bar backend of a Linux desktop: GTK 3 with an Ayatana
// AppIndicator, which shows the status item in any panel that speaks the
// StatusNotifierItem protocol and exports its menu over D-Bus.
//
// The status image is decoded from the icon-file bytes and written as a PNG
// into a private folder for the indicator; the title is the indicator's
// label; menu items are GTK menu items kept by number. The agent window, a
// titled window holding a web view, is made once and never shown. Every
// operation of the interface except runOnMain, quit and the constructor runs
// on the main thread (the bridge carries it there).
//
// Create it on the main thread, only when gtk can start (canStart()).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/tray/status_bar_backend.h"

namespace brevalt::tray {

class GtkBackend : public StatusBarBackend {
  public:
    // Initialises GTK on the calling thread; false when there is no display
    // to open. Call once, on the main thread, before the constructor.
    static bool canStart();

    // With `quitOnSignals`, SIGTERM and SIGINT call quit().
    explicit GtkBackend(bool quitOnSignals);
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void registerDelegate(AppDelegateCalls calls) override;
    bool runOnMain(std::function<void()> work) override;
    void configureAppWindow(const std::string& title, int width, int height) override;
    void runApplication() override;
    void showAppWindow(const std::string& address) override;
    void quit() override;

    void setIcon(const std::vector<std::uint8_t>& iconFile, bool isTemplate) override;
    void setTitle(const std::string& title) override;
    void addOrUpdateMenuItem(const NativeMenuItem& item) override;
    void addSeparator(std::uint32_t id) override;
    void showMenuItem(std::uint32_t id) override;
    void hideMenuItem(std::uint32_t id) override;
    // The indicator has no tooltip of its own; panels show its title.
    void setTooltip(const std::string& tooltip) override;
    void setMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) override;

  private:
    struct Native;
    struct Pending;

    void finishLaunching();
    static int runPending(void* self);
    void endLoop();
    void removeIconFolder();

    const std::thread::id mainThread_;
    AppDelegateCalls calls_;
    bool quitOnSignals_;
    std::once_flag quitOnce_;
    std::unique_ptr<Native> native_;  // main thread only

    std::mutex mutex_;
    std::deque<std::shared_ptr<Pending>> pending_;
    bool ended_ = false;
};

}  // namespace brevalt::tray
