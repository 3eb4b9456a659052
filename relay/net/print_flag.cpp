/*
 * Drops or forwards log lines according to one process-wide flag. Relaxed ordering suffices
 * because the flag guards no other data.
 */
#include "relay/net/print_flag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "relay/foundation/mir_log.h"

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
    va_list args;
    va_start(args, format);
    __mir_log_vprint(MIR_LOG_ERROR, tag, format, args);
    va_end(args);
}
