#include "agent/tray/status_bar_bridge.h"

#include "agent/tray/headless_backend.h"

namespace brevalt::tray {

StatusBarBridge::StatusBarBridge(std::unique_ptr<StatusBarBackend> backend)
    : backend_(std::move(backend)), ready_(readySignal_.get_future().share()) {}

StatusBarBridge::~StatusBarBridge() {
    // Release a ready task whose application never finished launching.
    barnixReady();
    if (readyTask_.joinable()) readyTask_.join();
}

void StatusBarBridge::Register(std::function<void()> onReady, std::function<void()> onExit) {
    onExit_ = std::move(onExit);
    if (onReady) {
        readyTask_ = std::thread([ready = ready_, onReady = std::move(onReady)] {
            ready.wait();
            onReady();
        });
    }
    backend_->registerDelegate(
        AppDelegateCalls{[this] { barnixReady(); }, [this] { barnixExit(); }});
}

void StatusBarBridge::configureWebview(const std::string& title, int width, int height) {
    backend_->configureAppWindow(title, width, height);
}

bool StatusBarBridge::runOnMain(std::function<void()> work) {
    return backend_->runOnMain(std::move(work));
}

void StatusBarBridge::Quit() {
    std::call_once(quitOnce_, [this] { backend_->quit(); });
}

void StatusBarBridge::barnixReady() {
    std::call_once(readyOnce_, [this] { readySignal_.set_value(); });
}

void StatusBarBridge::barnixExit() {
    if (onExit_) onExit_();
}

StatusBarBridge& statusBarBridge() {
    static StatusBarBridge bridge(std::make_unique<HeadlessBackend>(/*quitOnSignals=*/true));
    return bridge;
}

}  // namespace brevalt::tray
