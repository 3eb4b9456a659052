/*
 * Prints the operation's name, then aborts, so control never returns to check().
 */
#include "relay/foundation/loop_thread.h"

#include <cstdio>
#include <cstdlib>

namespace mirado {

void LoopThread::failed(const char* operation) {
    std::fprintf(stderr, "%s called off the loop thread\n", operation);
    std::fflush(stderr);
    std::abort();
}

}  // namespace mirado
