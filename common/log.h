// The logging facade of the agent and the small programs.
//
// One process-wide logger writes every entry of level info or above as a
// key=value text line to standard error. initLog() adds the shared rotating
// file (rotating_log.h): info and error entries also go there as JSON lines;
// entries logged before initLog() reach standard error only, and panic
// entries never reach the file.
//
// The level functions are called like plain functions and stamp the entry
// with the file name and line of their call ("caller"):
//
//   Info(args...)           operands joined print-style: directly after each
//                           other, one blank between two adjacent operands
//                           only when neither is a string
//   Infof(format, args...)  printf-style (log_value.h lists the verbs)
//   Error(args...)          error level, joined as Info
//   Errorln(args...)        error level, operands joined by single blanks
//   Errorf(format, args...) error level, as Infof
//   Panic(args...)          panic level, as Errorln; then aborts the process
//
// An std::error_code renders as its message. A missing error renders "<nil>":
// pass brevalt::nil, nullptr or an std::error_code{} (value 0).
//
// Every function here may be called from any thread at once; each entry
// reaches each output whole.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_entry.h"
#include "common/log_value.h"

namespace brevalt {

// Opens the rotating JSON log "<resources>/logs/agent.log" (resources.h) and
// sends info and error entries to it from now on.
void initLog();

// The same with another link path and clock; the clock also stamps every
// entry's time from now on. For tests. A later call replaces the file output
// of an earlier one.
void initLog(const std::string& logFilePath,
             std::function<std::chrono::system_clock::time_point()> clock);

// Per-level hooks: each entry of one of the given levels is handed to the hook
// after its text line went to standard error. Hooks run one at a time under
// the logger's lock and must not log. Returns an id for removeLogHook.
using LogHook = std::function<void(const LogEntry&)>;
int addLogHook(std::initializer_list<LogLevel> levels, LogHook hook);
void removeLogHook(int id);

// Emits one entry made of a finished message. Debug and trace are dropped.
void logMessage(LogLevel level, std::string message, const std::source_location& where);

// "file.cpp:12" from the base name of the file and the line.
std::string callerOf(const std::source_location& where);

// The first operand of a print-style level function. It carries the call site,
// so the functions below stay plain functions.
class LogFirstOperand {
  public:
    template <typename T>
    LogFirstOperand(const T& value, std::source_location where = std::source_location::current())
        : value_(toLogValue(value)), where_(where) {}

    const LogValue& value() const { return value_; }
    const std::source_location& where() const { return where_; }

  private:
    LogValue value_;
    std::source_location where_;
};

// The format of a printf-style level function, with its call site.
class LogFormat {
  public:
    template <typename T>
    requires std::is_convertible_v<const T&, std::string_view> LogFormat(
        const T& format, std::source_location where = std::source_location::current())
        : format_(format), where_(where) {}

    std::string_view format() const { return format_; }
    const std::source_location& where() const { return where_; }

  private:
    std::string_view format_;
    std::source_location where_;
};

namespace detail {
enum class Join { PrintStyle, Blanks };
void logJoined(LogLevel level, Join join, const LogFirstOperand& first, std::vector<LogValue> rest);
void logFormatted(LogLevel level, const LogFormat& format, const std::vector<LogValue>& values);
[[noreturn]] void abortAfterPanic();
}  // namespace detail

template <typename... Rest>
void Info(LogFirstOperand first, const Rest&... rest) {
    detail::logJoined(LogLevel::Info, detail::Join::PrintStyle, first, {toLogValue(rest)...});
}

template <typename... Args>
void Infof(LogFormat format, const Args&... args) {
    detail::logFormatted(LogLevel::Info, format, {toLogValue(args)...});
}

template <typename... Rest>
void Error(LogFirstOperand first, const Rest&... rest) {
    detail::logJoined(LogLevel::Error, detail::Join::PrintStyle, first, {toLogValue(rest)...});
}

template <typename... Rest>
void Errorln(LogFirstOperand first, const Rest&... rest) {
    detail::logJoined(LogLevel::Error, detail::Join::Blanks, first, {toLogValue(rest)...});
}

template <typename... Args>
void Errorf(LogFormat format, const Args&... args) {
    detail::logFormatted(LogLevel::Error, format, {toLogValue(args)...});
}

template <typename... Rest>
[[noreturn]] void Panic(LogFirstOperand first, const Rest&... rest) {
    detail::logJoined(LogLevel::Panic, detail::Join::Blanks, first, {toLogValue(rest)...});
    detail::abortAfterPanic();
}

}  // namespace brevalt
