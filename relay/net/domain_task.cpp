/*
 * Copies the host into a fixed array, and brings the result back by posting a static handler whose
 * argument is the task itself.
 */
#include "relay/net/domain_task.h"

#include <cstring>

#include "relay/net/fixed_text.h"
#include "relay/net/usage_environment.h"

namespace mirado {

DomainTask::DomainTask(int kind, const char* host) : kind_(kind) {
    copyTextField(host_, sizeof host_, host);
    // Measured on the uncut input, since the field keeps only 63 characters: a host of 64 is cut
    // and marked.
    hostTooLong_ = host != nullptr && strlen(host) >= sizeof host_;
}

void DomainTask::setAddress(const char* address) {
    copyTextField(address_, sizeof address_, address);
}

void DomainTask::postTaskDone(MyUsageEnvironment* env, int result) {
    result_ = result;
    if (env != nullptr) env->triggerTask2_l(domainTaskDoneHandler, this, nullptr);
}

void DomainTask::domainTaskDoneHandler(const sp<RefBase>& a, const sp<RefBase>&) {
    sp<DomainTask> task = static_cast<DomainTask*>(a.get());
    if (task != nullptr && task->callback_ != nullptr) task->callback_(task->result_, task);
}

}  // namespace mirado
