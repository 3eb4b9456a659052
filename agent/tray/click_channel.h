// The click channel of one menu item: unbuffered, so a click reaches only a
// task that is waiting on the channel at that moment; a click while nobody
// waits is dropped and never delivered later.
//
// Thread-safe: offer() from the task that delivers clicks, waitForClick()
// from the task that acts on them.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace brevalt::tray {

class ClickChannel {
  public:
    ClickChannel() = default;
    ClickChannel(const ClickChannel&) = delete;
    ClickChannel& operator=(const ClickChannel&) = delete;

    // Hands one click to a task waiting on this channel, without waiting.
    // Returns false, and drops the click, when none is waiting.
    bool offer();
};

// Waits until one of `channels` takes a click and returns its index. With a
// time-out, returns nothing when none came in time.
std::optional<size_t> waitForClick(const std::vector<ClickChannel*>& channels,
                                   std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace brevalt::tray
