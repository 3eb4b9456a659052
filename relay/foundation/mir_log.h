// Diagnostic lines of the relay's foundation and of the P2P code, and the report of a
// failed check. Any thread may call these; they keep no state and take no lock of their
// own (each line is one formatted write on its stream, so lines never interleave).
//
// A line reads "[tag] message\n". Priorities 6 (error) and 7 (fatal) go to standard
// error, every other value to standard output. A formatted message is cut to 1023
// characters. Whether a line is wanted at all is the caller's decision.
//
// A failed check never ends the program: __mir_log_assert prints its line and returns,
// and the caller takes the fall-back its own header states.
#pragma once

#include <cstdarg>

enum {
    MIR_LOG_VERBOSE = 2,
    MIR_LOG_DEBUG = 3,
    MIR_LOG_INFO = 4,
    MIR_LOG_WARN = 5,
    MIR_LOG_ERROR = 6,
    MIR_LOG_FATAL = 7,
};

// Returns the count of characters printed.
int __mir_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int __mir_log_vprint(int priority, const char* tag, const char* format, va_list args);

// Prints `text` unchanged (no formatting, no cut).
int __mir_log_write(int priority, const char* tag, const char* text);

// The report of a failed check, on standard error. The message is the formatted
// `format` when one is given, else "Assertion failed: <condition>" when a condition is
// given, else "Unspecified assertion failed".
void __mir_log_assert(const char* condition, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define MIR_LOGV(tag, ...) __mir_log_print(MIR_LOG_VERBOSE, tag, __VA_ARGS__)
#define MIR_LOGD(tag, ...) __mir_log_print(MIR_LOG_DEBUG, tag, __VA_ARGS__)
#define MIR_LOGI(tag, ...) __mir_log_print(MIR_LOG_INFO, tag, __VA_ARGS__)
#define MIR_LOGW(tag, ...) __mir_log_print(MIR_LOG_WARN, tag, __VA_ARGS__)
#define MIR_LOGE(tag, ...) __mir_log_print(MIR_LOG_ERROR, tag, __VA_ARGS__)

// Evaluates `cond`; when it is false, reports "!(cond)" with the message and yields
// false, so the caller writes its fall-back as: if (!MIR_CHECK(...)) { fall back; }
#define MIR_CHECK(cond, tag, ...) \
    ((cond) ? true : (__mir_log_assert("!(" #cond ")", tag, __VA_ARGS__), false))
