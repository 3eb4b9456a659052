#include "agent/tray/status_bar_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "agent/tray/headless_backend.h"
#ifdef BREVALT_TRAY_DESKTOP
#include "agent/tray/gtk_backend.h"
#endif
#include "common/settings.h"
#include "common/task_start.h"

namespace brevalt::tray {

void MenuItem::Show() {
    bridge_.runOnMain([this] { bridge_.backend_->showMenuItem(id_); });
}

void MenuItem::Hide() {
    bridge_.runOnMain([this] { bridge_.backend_->hideMenuItem(id_); });
}

void MenuItem::Enable() {
    disabled_ = false;
    update();
}

void MenuItem::Disable() {
    disabled_ = true;
    update();
}

// Sends the item's whole state each time, so Enable() and Disable() must store the flag before
// they call this. The same call creates an item and changes it later.
void MenuItem::update() {
    NativeMenuItem native;
    native.id = id_;
    native.title = title_;
    native.tooltip = tooltip_;
    native.disabled = disabled_;
    native.checked = checked_;
    native.checkable = isCheckable_;
    bridge_.runOnMain([this, &native] { bridge_.backend_->addOrUpdateMenuItem(native); });
}

// ready_ is taken from readySignal_ and so has to stay declared after it.
StatusBarBridge::StatusBarBridge(std::unique_ptr<StatusBarBackend> backend)
    : backend_(std::move(backend)), ready_(readySignal_.get_future().share()) {}

StatusBarBridge::~StatusBarBridge() {
    // Release a ready task whose application never finished launching.
    barnixReady();
    // Destroying a std::thread that is still joinable would terminate the program.
    if (readyTask_.joinable()) readyTask_.join();
}

void StatusBarBridge::Register(std::function<void()> onReady, std::function<void()> onExit) {
    onExit_ = std::move(onExit);
    if (onReady) {
        readyTask_ = startTask("tray: ready task", [ready = ready_, onReady = std::move(onReady)] {
            ready.wait();
            onReady();
        });
    }
    backend_->registerDelegate(
        AppDelegateCalls{[this] { barnixReady(); }, [this] { barnixExit(); },
                         [this](std::uint32_t id) { barnixMenuItemSelected(id); }});
}

void StatusBarBridge::configureWebview(const std::string& title, int width, int height) {
    backend_->configureAppWindow(title, width, height);
}

void StatusBarBridge::Run(std::function<void()> onReady, std::function<void()> onExit) {
    Register(std::move(onReady), std::move(onExit));
    backend_->runApplication();
}

void StatusBarBridge::showAppWindow(const std::string& address) {
    backend_->showAppWindow(address);
}

bool StatusBarBridge::runOnMain(std::function<void()> work) {
    return backend_->runOnMain(std::move(work));
}

void StatusBarBridge::Quit() {
    std::call_once(quitOnce_, [this] { backend_->quit(); });
}

MenuItem* StatusBarBridge::AddMenuItem(const std::string& title, const std::string& tooltip) {
    const std::uint32_t id = ++currentID_;
    MenuItem* item = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(menuItemsLock_);
        auto made = std::unique_ptr<MenuItem>(new MenuItem(*this, id, title, tooltip));
        item = made.get();
        menuItems_[id] = std::move(made);
    }
    // The map lock must be released by now: update() waits for the main thread, and a click being
    // handled there needs the same lock, so each would wait for the other.
    item->update();
    return item;
}

void StatusBarBridge::AddSeparator() {
    const std::uint32_t id = ++currentID_;
    runOnMain([this, id] { backend_->addSeparator(id); });
}

void StatusBarBridge::SetTitle(const std::string& title) {
    runOnMain([this, &title] { backend_->setTitle(title); });
}

void StatusBarBridge::SetTemplateIcon(const std::vector<std::uint8_t>& iconFile) {
    if (iconFile.empty()) return;
    runOnMain([this, &iconFile] { backend_->setIcon(iconFile, /*isTemplate=*/false); });
}

void StatusBarBridge::SetTooltip(const std::string& tooltip) {
    runOnMain([this, &tooltip] { backend_->setTooltip(tooltip); });
}

void StatusBarBridge::SetMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) {
    if (iconFile.empty()) return;
    runOnMain([this, &iconFile, id] { backend_->setMenuItemIcon(iconFile, id); });
}

void StatusBarBridge::barnixMenuItemSelected(std::uint32_t id) {
    MenuItem* item = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(menuItemsLock_);
        auto found = menuItems_.find(id);
        // The pointer outlives the lock because items are never erased and the map owns them
        // through stable heap pointers.
        if (found != menuItems_.end()) item = found->second.get();
    }
    if (item == nullptr) {
        std::fprintf(stderr, "barnix: No menu item with ID %u\n", id);
        return;
    }
    item->ClickedCh.offer();
}

void StatusBarBridge::barnixReady() {
    // The delegate and the destructor both end up here, and a second set_value() would throw.
    std::call_once(readyOnce_, [this] { readySignal_.set_value(); });
}

void StatusBarBridge::barnixExit() {
    if (onExit_) onExit_();
}

namespace {

std::unique_ptr<StatusBarBackend> makeBackend() {
    const std::string choice = settingString("BREVALT_TRAY_BACKEND", "auto");
#ifdef BREVALT_TRAY_DESKTOP
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // With "auto" and DISPLAY=":0" the desktop backend is taken if it can start; a variable that
    // is set but empty counts as no display. A choice of "gtk" without a display falls through to
    // the headless backend without a message.
    if (choice != "headless" && (set("DISPLAY") || set("WAYLAND_DISPLAY")) &&
        GtkBackend::canStart()) {
        return std::make_unique<GtkBackend>(/*quitOnSignals=*/true);
    }
#endif
    if (choice != "headless" && choice != "auto" && choice != "gtk") {
        std::fprintf(stderr, "barnix: unknown BREVALT_TRAY_BACKEND %s, running headless\n",
                     choice.c_str());
    }
    return std::make_unique<HeadlessBackend>(/*quitOnSignals=*/true,
                                             settingString("BREVALT_TRAY_SOCKET", ""));
}

}  // namespace

StatusBarBridge& statusBarBridge() {
    static StatusBarBridge bridge(makeBackend());
    return bridge;
}

}  // namespace brevalt::tray
