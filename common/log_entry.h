// One log entry and its two written forms: the JSON line of the log file and
// the key=value line of standard error.
//
// Used by the logging facade (log.h) and its outputs. Plain data and plain
// functions: callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brevalt {

enum class LogLevel { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
const char* logLevelName(LogLevel level);

struct LogEntry {
    LogLevel level = LogLevel::Info;
    std::string message;
    std::string caller;  // "file.cpp:12"
    std::chrono::system_clock::time_point time;
};

// The local time in RFC 3339 form with whole seconds and the zone offset,
// "Z" for a zero offset: "2026-12-21T23:40:00+01:00".
std::string formatRfc3339(std::chrono::system_clock::time_point time);

// {"caller":...,"level":...,"msg":...,"time":...} and a line feed. Strings are
// JSON-escaped with "<", ">" and "&" written as \u003c, \u003e and \u0026;
// bytes that are not UTF-8 become U+FFFD, so every line stays valid JSON.
std::string formatJsonLine(const LogEntry& entry);

// time=... level=... msg=... caller=... and a line feed. A value is quoted
// when it holds anything but letters, digits and "-._/@^+".
std::string formatTextLine(const LogEntry& entry);

// The text as a JSON string literal, escaped as formatJsonLine does.
std::string jsonString(std::string_view text);

}  // namespace brevalt
