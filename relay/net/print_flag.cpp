#include "relay/net/print_flag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<bool> g_bIsPrint{true};
}

bool logPrint() {
    return g_bIsPrint.load(std::memory_order_relaxed);
}

void setPrintFlag(bool print) {
    g_bIsPrint.store(print, std::memory_order_relaxed);
}

void netLog(const char* tag, const char* format, ...) {
    if (!logPrint()) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", tag, line);
}
