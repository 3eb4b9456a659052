/*
 * Matches clicks with waiting tasks through a global list of waiters. waitForClick registers a
 * record on its own stack and sleeps; offer fills in the first matching record and wakes it, all
 * under gMutex.
 */
#include "agent/tray/click_channel.h"

#include <condition_variable>
#include <mutex>

namespace brevalt::tray {
namespace {

// Clicks are rare: one lock for every channel keeps offer and wait simple.
struct Waiter {
    const std::vector<ClickChannel*>* channels;
    std::optional<size_t> chosen;
};

std::mutex gMutex;
std::condition_variable gTaken;
std::vector<Waiter*> gWaiters;

}  // namespace

bool ClickChannel::offer() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Waiter* waiter : gWaiters) {
        // This waiter already has its click but has not woken yet to leave the list; a second
        // click must not overwrite the first.
        if (waiter->chosen) continue;
        for (size_t i = 0; i < waiter->channels->size(); ++i) {
            if ((*waiter->channels)[i] == this) {
                waiter->chosen = i;
                // All waiters share one condition variable, so waking just one could wake the
                // wrong one.
                gTaken.notify_all();
                return true;
            }
        }
    }
    return false;
}

std::optional<size_t> waitForClick(const std::vector<ClickChannel*>& channels,
                                   std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock<std::mutex> lock(gMutex);
    Waiter waiter{&channels, std::nullopt};
    gWaiters.push_back(&waiter);
    const auto taken = [&] { return waiter.chosen.has_value(); };
    if (timeout) {
        gTaken.wait_for(lock, *timeout, taken);
    } else {
        gTaken.wait(lock, taken);
    }
    // The record lives on this stack frame, so it must leave the list before the lock is released.
    std::erase(gWaiters, &waiter);
    return waiter.chosen;
}

}  // namespace brevalt::tray
