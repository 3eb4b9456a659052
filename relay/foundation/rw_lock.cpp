#include "relay/foundation/rw_lock.h"

namespace mirado {

RWLock::RWLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // The platform's default lets readers in while a writer waits.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mLock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

RWLock::~RWLock() {
    pthread_rwlock_destroy(&mLock);
}

void RWLock::lock() {
    pthread_rwlock_wrlock(&mLock);
}

bool RWLock::try_lock() {
    return pthread_rwlock_trywrlock(&mLock) == 0;
}

void RWLock::unlock() {
    pthread_rwlock_unlock(&mLock);
}

void RWLock::lock_shared() {
    pthread_rwlock_rdlock(&mLock);
}

bool RWLock::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&mLock) == 0;
}

void RWLock::unlock_shared() {
    pthread_rwlock_unlock(&mLock);
}

}  // namespace mirado
