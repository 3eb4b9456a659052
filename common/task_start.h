// Starting the task (thread) of one facility of a program: the agent's menu
// loop, ready task, report loop, HTTP listener, media-server supervision,
// tray control socket and quit-signal watcher. The system may be out of threads;
// then the facility stays off and the program goes on serving.
// A plain function, callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace brevalt {

// Runs `body` on a new thread and returns it. When no thread can be made,
// logs "<facility>: no task (<why>); it stays off" at error level and
// returns a thread that is not joinable; `body` never runs.
std::thread startTask(const std::string& facility, std::function<void()> body);

// startTask, with the thread detached; false when none could be made.
bool startDetachedTask(const std::string& facility, std::function<void()> body);

}  // namespace brevalt
