#include "agent/tray/headless_backend.h"

#include "agent/tray/quit_signals.h"

namespace brevalt::tray {

HeadlessBackend::HeadlessBackend(bool quitOnSignals) : quitOnSignals_(quitOnSignals) {
    if (quitOnSignals_) watchQuitSignals([this] { quit(); });
}

HeadlessBackend::~HeadlessBackend() {
    if (quitOnSignals_) stopWatchingQuitSignals();
}

void HeadlessBackend::registerDelegate(AppDelegateCalls calls) {
    calls_ = std::move(calls);
}

bool HeadlessBackend::runOnMain(std::function<void()> work) {
    return loop_.runSync(std::move(work));
}

void HeadlessBackend::configureAppWindow(const std::string&, int, int) {
    // Without a desktop there is no window to set up; launching is done once
    // the loop runs.
    loop_.post([this] {
        if (calls_.didFinishLaunching) calls_.didFinishLaunching();
    });
    loop_.run();
}

void HeadlessBackend::quit() {
    std::call_once(quitOnce_, [this] {
        loop_.post([this] {
            if (calls_.willTerminate) calls_.willTerminate();
            loop_.stop();
        });
    });
}

}  // namespace brevalt::tray
