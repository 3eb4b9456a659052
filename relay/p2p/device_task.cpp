/*
 * Brings a task's result to the loop of env: postTaskDone queues the static handler with the task
 * as its argument, and the handler calls the procedure that setCallback must have stored by then.
 */
#include "relay/p2p/device_task.h"

namespace mirado {

DeviceTask::DeviceTask(TaskType type, const sp<TevoDevice>& device, unsigned id)
    : device_(device), id_(id), type_(type) {}

void DeviceTask::setCallback(Completion proc, const sp<RefBase>& source,
                             const sp<RefBase>& second) {
    proc_ = proc;
    source_ = source;
    second_ = second;
}

bool DeviceTask::postTaskDone(const sp<MyUsageEnvironment>& env, int result) {
    // Stored before the post so that the handler sees it; it stays set when the post is refused.
    result_ = result;
    if (env == nullptr) return false;
    return env->triggerTask2_l(&DeviceTask::deviceTaskDoneHandler, sp<RefBase>(this), nullptr) !=
           nullptr;
}

void DeviceTask::deviceTaskDoneHandler(const sp<RefBase>& task, const sp<RefBase>&) {
    sp<DeviceTask> done = static_cast<DeviceTask*>(task.get());
    if (done == nullptr || done->type_ == TASK_TYPE_NONE || done->proc_ == nullptr) return;
    done->proc_(done->result_, done);
}

}  // namespace mirado
