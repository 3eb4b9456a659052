#include "relay/net/test_support/empty_netns.h"

#include <sched.h>

#include <thread>

namespace mirado {

bool runInEmptyNetworkNamespace(const std::function<void()>& fn) {
    bool made = false;
    // A namespace is a property of the thread that unshares it, so a thread
    // of its own keeps the caller where it was.
    std::thread worker([&] {
        made = unshare(CLONE_NEWNET) == 0;
        if (made) fn();
    });
    worker.join();
    return made;
}

}  // namespace mirado
