/*
 * Combines the service flag and the last report's outcome into one of two images. Every public
 * method takes mutex_ and reaches show_ through showLocked before releasing it, so images are
 * shown in the order the changes were made.
 */
#include "agent/status_image.h"

#include "agent/service_state.h"
#include "agent/tray/status_bar_bridge.h"
#include "agent/tray_icons.h"

namespace brevalt {

StatusImage::StatusImage(std::function<void(Icon)> show) : show_(std::move(show)) {}

void StatusImage::serviceChanged(bool running) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceStart = running;
    showLocked();
}

void StatusImage::reportDone(bool reached) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportReached_ = reached;
    showLocked();
}

void StatusImage::refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    showLocked();
}

// Needs mutex_ held. The mutex is not recursive, so show_ must not call back into this object.
void StatusImage::showLocked() {
    show_(serviceStart && reportReached_ ? Icon::Active : Icon::Stop);
}

// Built on the first call; later calls share the same flags and lock.
StatusImage& statusImage() {
    static StatusImage image([](StatusImage::Icon icon) {
        tray::statusBarBridge().SetTemplateIcon(icon == StatusImage::Icon::Active ? activeIcon()
                                                                                  : stopIcon());
    });
    return image;
}

}  // namespace brevalt
