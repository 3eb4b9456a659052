/*
 * Wraps pthread creation behind a replaceable function pointer. The convenience functions pass
 * through mirCreateThreadEtc() to gCreateThreadFn, while a direct call of mirCreateRawThreadEtc()
 * bypasses the hook. The entry function and its argument travel to the new thread in a heap record
 * whose ownership passes over once creation succeeds.
 */
#include "relay/foundation/threads.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "relay/foundation/mir_log.h"

namespace {

struct StartRecord {
    mir_thread_func_t entry;
    void* userData;
};

void* startThread(void* arg) {
    // Copied and freed before entry runs, so the record does not linger for the thread's lifetime.
    StartRecord record = *static_cast<StartRecord*>(arg);
    delete static_cast<StartRecord*>(arg);
    record.entry(record.userData);
    return nullptr;
}

}  // namespace

mir_create_thread_fn gCreateThreadFn = mirCreateRawThreadEtc;

int mirCreateRawThreadEtc(mir_thread_func_t entry, void* userData, const char* /*name*/,
                          int32_t priority, size_t stackSize, mir_thread_id_t* threadId) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The pthread calls report errors by return value, so errno is cleared to keep a stale one out
    // of the message below.
    errno = 0;
    int result = 0;
    if (stackSize) result = pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread{};
    StartRecord* record = nullptr;
    if (result == 0) {
        record = new (std::nothrow) StartRecord{entry, userData};
        result = record ? pthread_create(&thread, &attr, startThread, record) : ENOMEM;
    }
    pthread_attr_destroy(&attr);
    if (result != 0) {
        // No thread took the record over; it is null if the stack size was refused or the
        // allocation failed.
        delete record;
        __mir_log_print(MIR_LOG_ERROR, "autils.threads",
                        "mirCreateRawThreadEtc failed (entry=%p, res=%d, errno=%d)\n"
                        "(threadPriority=%d)",
                        reinterpret_cast<void*>(entry), result, errno, priority);
        return 0;
    }
    // The new thread may already be running by now, so entry must not rely on this value without
    // synchronizing with the creator.
    if (threadId) *threadId = thread;
    return 1;
}

int mirCreateThreadEtc(mir_thread_func_t entry, void* userData, const char* name, int32_t priority,
                       size_t stackSize, mir_thread_id_t* threadId) {
    return gCreateThreadFn(entry, userData, name, priority, stackSize, threadId);
}

int mirCreateThread(mir_thread_func_t entry, void* userData) {
    return mirCreateThreadEtc(entry, userData, "asp:unnamed_thread", 0, 0, nullptr);
}

int mirCreateThreadGetID(mir_thread_func_t entry, void* userData, mir_thread_id_t* threadId) {
    return mirCreateThreadEtc(entry, userData, "asp:unnamed_thread", 0, 0, threadId);
}

void mirSetCreateThreadFunc(mir_create_thread_fn func) {
    // func is later called without a null check, so it must be a real function.
    gCreateThreadFn = func;
}

mir_thread_id_t mirGetThreadId() {
    return pthread_self();
}

int mirGetTid() {
    // The same in every thread of the process; mirGetThreadId() tells threads apart.
    return getpid();
}

void mirSetThreadName(const char* /*name*/) {}
