// RWLock: a reader/writer lock that prefers writers: once a writer waits, new readers
// wait behind it, so a stream of readers that never ends cannot starve a change. It
// meets the standard's shared-mutex requirements, so std::unique_lock and
// std::shared_lock hold it. Not recursive: a thread that holds it shared must not take
// it shared again (a waiting writer would block the second take for ever).
//
// Any thread may use it. Users today: the looper roster's table lock.
#pragma once

#include <pthread.h>

namespace mirado {

class RWLock {
  public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    // False at once while a writer holds the lock or waits for it.
    bool try_lock_shared();
    void unlock_shared();

  private:
    pthread_rwlock_t mLock;
};

}  // namespace mirado
