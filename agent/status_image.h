// The one place that decides the status image: ActiveIcon while the service
// runs and the last report that got an answer from the web service was not
// followed by one that failed to reach it; StopIcon otherwise. The menu's
// Stop and Start and the report loop tell it what happened; each change of
// the service flag and of the report's outcome, and the image that follows,
// happen under one lock, so a report that ends while Stop runs cannot put
// the active image back.
//
// Callable from any task but the main thread (the image is set through the
// bridge, which waits for the main thread).
#pragma once

#include <functional>
#include <mutex>

namespace brevalt {

class StatusImage {
  public:
    enum class Icon { Active, Stop };

    // `show` puts an image on the status item.
    explicit StatusImage(std::function<void(Icon)> show);

    // Sets serviceStart (service_state.h) and shows the image that follows.
    void serviceChanged(bool running);
    // A report reached the web service (`reached`) or failed to.
    void reportDone(bool reached);
    // Shows the current image again (at start).
    void refresh();

  private:
    void showLocked();

    std::function<void(Icon)> show_;
    std::mutex mutex_;
    bool reportReached_ = true;  // until a report fails
};

// The agent's, showing through the agent's bridge.
StatusImage& statusImage();

}  // namespace brevalt
