/*
 * Turns the std::system_error of a failed thread start into an error entry and an empty
 * std::thread, which the detached form reports as false.
 */
#include "common/task_start.h"

#include <system_error>

#include "common/log.h"

namespace brevalt {

std::thread startTask(const std::string& facility, std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& failure) {
        Errorf("%s: no task (%s); it stays off", facility, failure.what());
        return std::thread();
    }
}

bool startDetachedTask(const std::string& facility, std::function<void()> body) {
    std::thread task = startTask(facility, std::move(body));
    // detach() throws on an empty thread.
    if (!task.joinable()) return false;
    task.detach();
    return true;
}

}  // namespace brevalt
