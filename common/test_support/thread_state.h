// What a thread of this process is doing, read from /proc, for tests that
// must know another thread has reached a wait before they go on.
// Test-only; callable from any thread.
#pragma once

#include <sys/types.h>

namespace brevalt {

// The calling thread's kernel id, for threadSleeps.
pid_t currentThreadId();

// True while thread `tid` of this process sleeps in the kernel (a condition,
// a lock, a read); false while it runs or once it has ended.
bool threadSleeps(pid_t tid);

}  // namespace brevalt
