/*
 * Handles a failed loop-thread check: it logs the error and lets the call go on, or prints to
 * stderr and aborts.
 */
#include "relay/foundation/loop_thread.h"

#include <cstdio>
#include <cstdlib>

#include "relay/foundation/mir_log.h"

// Defined by test programs only; null elsewhere.
extern "C" __attribute__((weak)) const bool brevalt_failed_loop_checks_end_program;

namespace mirado {

bool failedLoopChecksEndProgram() {
#ifndef NDEBUG
    return true;
#else
    // The address is tested first, since an undefined weak symbol has address 0 and reading it
    // would crash.
    return &brevalt_failed_loop_checks_end_program != nullptr &&
           brevalt_failed_loop_checks_end_program;
#endif
}

void LoopThread::failed(const char* operation) {
    if (!failedLoopChecksEndProgram()) {
        __mir_log_print(MIR_LOG_ERROR, "LoopThread", "%s called off the loop thread", operation);
        return;
    }
    std::fprintf(stderr, "%s called off the loop thread\n", operation);
    std::fflush(stderr);
    std::abort();
}

}  // namespace mirado
