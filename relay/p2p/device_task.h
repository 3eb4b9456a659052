// DeviceTask: one unit of work for a device, completed on the network
// thread through a completion procedure. Kept for the P2P-server handler,
// which would queue them; no live part of the relay makes one.
//
// Threads: the fields belong to the thread that owns the task;
// postTaskDone may be called from any thread (it posts the completion).
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"
#include "relay/net/usage_environment.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {

enum TaskType : int { TASK_TYPE_NONE = 0, TASK_TYPE_DEVICE = 1 };
enum TaskState : int { TASK_STATE_NONE = 0, TASK_STATE_CREATED = 1 };

class DeviceTask : public RefBase {
  public:
    using Completion = void (*)(int result, sp<DeviceTask> task);

    DeviceTask(TaskType type, const sp<TevoDevice>& device, unsigned id);

    int getDevChannlNo() const { return channel_; }
    void setDevChannelNo(int channel) { channel_ = channel; }
    // The device's identifier, "" without a device.
    const char* getDevId() const { return device_ != nullptr ? device_->getGid() : ""; }
    int getResult() const { return result_; }
    void setResult(int result) { result_ = result; }
    TaskState getState() const { return state_; }
    void setState(TaskState state) { state_ = state; }
    TaskType getType() const { return type_; }
    const sp<TevoDevice>& getTevoDevice() const { return device_; }
    uint16_t getReqType() const { return requestType_; }
    void setReqType(uint16_t type) { requestType_ = type; }
    void* getTaskToken() const { return token_; }
    void setTaskToken(void* token) { token_ = token; }
    const sp<RefBase>& getOriginalObj() const { return source_; }
    int64_t getStartTime() const { return startTimeUs_; }
    void setStartTime(int64_t us) { startTimeUs_ = us; }
    unsigned Id() const { return id_; }
    // Keeps source and second alive until the task goes.
    void setCallback(Completion proc, const sp<RefBase>& source, const sp<RefBase>& second);

    // Stores result and posts the completion to env's loop, holding the
    // task until it has run. The procedure runs when the type is not 0 and
    // one is set. Returns false when the post was refused.
    bool postTaskDone(const sp<MyUsageEnvironment>& env, int result);

  protected:
    ~DeviceTask() override = default;

  private:
    static void deviceTaskDoneHandler(const sp<RefBase>& task, const sp<RefBase>& unused);

    int64_t startTimeUs_ = 0;
    Completion proc_ = nullptr;
    sp<RefBase> source_;
    sp<RefBase> second_;
    sp<TevoDevice> device_;
    void* token_ = nullptr;
    unsigned id_;
    TaskState state_ = TASK_STATE_CREATED;
    TaskType type_;
    int result_ = 0;
    uint16_t requestType_ = 0;
    int channel_ = 0;
};

}  // namespace mirado
