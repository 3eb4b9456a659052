#include "relay/net/sct/sct_log.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace sct {

void ErrorLine(const char* function, int line, const char* message) {
    static std::mutex* printLock = new std::mutex;
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm utc;
    gmtime_r(&tv.tv_sec, &utc);
    std::lock_guard<std::mutex> hold(*printLock);
    // Stamps are in UTC+8 on every machine, so lines from anywhere line up.
    std::printf("[%02d:%02d:%02d.%06ld] [%lx] %s:%d: %s\n", (utc.tm_hour + 8) % 24, utc.tm_min,
                utc.tm_sec, static_cast<long>(tv.tv_usec),
                static_cast<unsigned long>(pthread_self()), function, line, message);
    std::fflush(stdout);
}

}  // namespace sct
