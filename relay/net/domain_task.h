// DomainTask: one request to the DNS resolver to turn a host name into IPv4
// text. The requester fills the host (and its owner and completion), hands
// the task to DNSResolver::doDNS on the network thread, and receives
// completion(result, task) later on the network thread, with the address in
// getAddress() when result is 0.
//
// Fields other than the result and address are set by the requester before
// doDNS and by the resolver on the network thread; the system-lookup thread
// writes only the address and result of its own sub-task, before it posts
// the task back.
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"

namespace mirado {

class MyUsageEnvironment;

class DomainTask : public RefBase {
  public:
    using DoneProc = void(int result, const sp<DomainTask>& task);

    // host: at most 63 characters; a longer one is kept cut but marked, and
    // the resolver refuses it (completion -1).
    DomainTask(int kind, const char* host);

    void setCallback(DoneProc* callback) { callback_ = callback; }
    void setOwner(const sp<RefBase>& owner) { owner_ = owner; }
    const sp<RefBase>& getOwner() const { return owner_; }
    void setOwner2(const sp<RefBase>& owner) { owner2_ = owner; }
    const sp<RefBase>& getOwner2() const { return owner2_; }

    void setStartTime(int64_t us) { startTimeUs_ = us; }
    int64_t getStartTime() const { return startTimeUs_; }
    // 0 while with the name server, 1 once handed to the system resolver.
    void setResolver(int resolver) { resolver_ = resolver; }
    int getResolver() const { return resolver_; }
    void setKey(uint16_t key) { key_ = key; }
    uint16_t getKey() const { return key_; }
    int getKind() const { return kind_; }
    int getResult() const { return result_; }

    const char* getHost() const { return host_; }
    bool hostTooLong() const { return hostTooLong_; }
    const char* getAddress() const { return address_; }
    void setAddress(const char* address);

    // Stores result and posts the completion to the loop of env; the task
    // stays alive until it has run. Any thread.
    void postTaskDone(MyUsageEnvironment* env, int result);

  protected:
    ~DomainTask() override = default;

  private:
    static void domainTaskDoneHandler(const sp<RefBase>& a, const sp<RefBase>& b);

    DoneProc* callback_ = nullptr;
    sp<RefBase> owner_;
    sp<RefBase> owner2_;
    int64_t startTimeUs_ = 0;
    int resolver_ = 0;
    int kind_;
    int result_ = 0;
    char address_[16] = {};
    char host_[64] = {};
    bool hostTooLong_ = false;
    uint16_t key_ = 0;
};

}  // namespace mirado
