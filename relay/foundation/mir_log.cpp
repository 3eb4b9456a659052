/*
 * Builds each diagnostic line and prints it with a single fprintf on the stream its priority
 * selects. Formatted messages first go through a fixed buffer on the stack, so no allocation of
 * its own is needed; ready-made text skips that buffer and keeps its full length. The report of a
 * failed check chooses its own text and goes straight to standard error.
 */
#include "relay/foundation/mir_log.h"

#include <cstdio>

namespace {

constexpr int kMessageBufferSize = 1024;

FILE* streamFor(int priority) {
    // Only the two named values select stderr, so a number outside the enum, such as 99, goes to
    // stdout.
    return (priority == MIR_LOG_ERROR || priority == MIR_LOG_FATAL) ? stderr : stdout;
}

int printLine(FILE* stream, const char* tag, const char* message) {
    return fprintf(stream, "[%s] %s\n", tag ? tag : "", message);
}

}  // namespace

int __mir_log_vprint(int priority, const char* tag, const char* format, va_list args) {
    char message[kMessageBufferSize];
    // vsnprintf counts the closing NUL in the size, which leaves 1023 characters for the message.
    vsnprintf(message, sizeof message, format ? format : "", args);
    return printLine(streamFor(priority), tag, message);
}

int __mir_log_print(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int printed = __mir_log_vprint(priority, tag, format, args);
    va_end(args);
    return printed;
}

int __mir_log_write(int priority, const char* tag, const char* text) {
    return printLine(streamFor(priority), tag, text ? text : "");
}

void __mir_log_assert(const char* condition, const char* tag, const char* format, ...) {
    char message[kMessageBufferSize];
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
    } else if (condition) {
        snprintf(message, sizeof message, "Assertion failed: %s", condition);
    } else {
        snprintf(message, sizeof message, "Unspecified assertion failed");
    }
    printLine(stderr, tag, message);
}
