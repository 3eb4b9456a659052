// Creation and identity of the relay's system threads. Any thread may call these.
//
// mirCreateRawThreadEtc starts one detached thread running entry(userData); a stack
// size other than 0 is used, the name and priority are not applied to the thread. It
// returns 1 on success (storing the new thread's identifier when threadId is given) and
// 0 on failure, after printing "mirCreateRawThreadEtc failed (...)" (tag
// "autils.threads", priority 6).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

typedef pthread_t mir_thread_id_t;
typedef int (*mir_thread_func_t)(void* userData);
typedef int (*mir_create_thread_fn)(mir_thread_func_t entry, void* userData, const char* name,
                                    int32_t priority, size_t stackSize, mir_thread_id_t* threadId);

// The identity of "no thread".
constexpr mir_thread_id_t kNoThreadId = static_cast<mir_thread_id_t>(-1);

int mirCreateRawThreadEtc(mir_thread_func_t entry, void* userData, const char* name,
                          int32_t priority, size_t stackSize, mir_thread_id_t* threadId);

// The hook the managed-runtime creation path goes through; mirCreateRawThreadEtc unless
// replaced.
extern mir_create_thread_fn gCreateThreadFn;

int mirCreateThread(mir_thread_func_t entry, void* userData);
int mirCreateThreadGetID(mir_thread_func_t entry, void* userData, mir_thread_id_t* threadId);
int mirCreateThreadEtc(mir_thread_func_t entry, void* userData, const char* name, int32_t priority,
                       size_t stackSize, mir_thread_id_t* threadId);
void mirSetCreateThreadFunc(mir_create_thread_fn func);

mir_thread_id_t mirGetThreadId();
// The process identifier.
int mirGetTid();
// Does nothing: thread names are not applied.
void mirSetThreadName(const char* name);
