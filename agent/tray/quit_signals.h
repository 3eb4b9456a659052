// Turns SIGTERM and SIGINT into a call on an ordinary thread, so the program
// can end through its normal exit path instead of inside a signal handler.
// One watcher per process.
#pragma once

#include <functional>

namespace brevalt::tray {

// Installs the handlers and starts the watcher thread, which calls `onQuit`
// for each signal received. Call once, from the main thread, before other
// threads start.
void watchQuitSignals(std::function<void()> onQuit);

// Restores the default dispositions and ends the watcher thread.
void stopWatchingQuitSignals();

}  // namespace brevalt::tray
