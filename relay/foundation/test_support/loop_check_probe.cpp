// A program of the foundation's tests, built like the shipped programs (it is
// no test program itself): it makes one loop-thread check fail and says
// whether it went on. Prints "went on" and ends with 0 when the failed check
// only logged.
#include <cstdio>
#include <thread>

#include "relay/foundation/loop_thread.h"

int main() {
    mirado::LoopThread loop;
    std::thread owner([&] { loop.enter(); });
    owner.join();  // the loop counts as running on that thread until leave()
    loop.check("probeCall");
    std::printf("went on\n");
    return 0;
}
