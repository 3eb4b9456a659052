/*
 * Turns each logging call into one entry, writes it to standard error and hands it to the hooks
 * that want its level. The log file is itself such a hook, registered by initLog, so logMessage
 * knows nothing of files. The clock, the hooks and their ids live in one Logger, whose mutex is
 * held from the time stamp to the last hook.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/resources.h"
#include "common/rotating_log.h"
#include "common/settings.h"
#include "common/standard_stream.h"

namespace brevalt {

namespace {

struct HookSlot {
    int id;
    std::vector<LogLevel> levels;
    LogHook hook;
};

// The members are read and changed under the mutex. Hook ids start at 1, so a fileHookId of 0
// means that initLog has not set one yet.
struct Logger {
    std::mutex mutex;
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    std::vector<HookSlot> hooks;
    int nextHookId = 1;
    int fileHookId = 0;
};

// Never destroyed: detached tasks may still log while the process exits.
Logger& logger() {
    static Logger* instance = new Logger;
    return *instance;
}

void writeToStandardError(const std::string& text) {
    standardError().writeLine(text);
}

}  // namespace

std::string callerOf(const std::source_location& where) {
    const char* file = where.file_name();
    if (file == nullptr || *file == '\0') return "<\?\?\?>:1";
    const char* slash = std::strrchr(file, '/');
    return std::string(slash != nullptr ? slash + 1 : file) + ":" + std::to_string(where.line());
}

int addLogHook(std::initializer_list<LogLevel> levels, LogHook hook) {
    Logger& log = logger();
    std::lock_guard<std::mutex> lock(log.mutex);
    const int id = log.nextHookId++;
    log.hooks.push_back({id, std::vector<LogLevel>(levels), std::move(hook)});
    return id;
}

void removeLogHook(int id) {
    Logger& log = logger();
    std::lock_guard<std::mutex> lock(log.mutex);
    // An unknown id removes nothing. Hooks run under this same lock, so the removed hook is not
    // called again once this returns.
    std::erase_if(log.hooks, [id](const HookSlot& slot) { return slot.id == id; });
}

void logMessage(LogLevel level, std::string message, const std::source_location& where) {
    // LogLevel runs from Panic to Trace, so a greater value is less urgent.
    if (level > LogLevel::Info) return;
    Logger& log = logger();
    LogEntry entry;
    entry.level = level;
    entry.message = std::move(message);
    entry.caller = callerOf(where);
    std::lock_guard<std::mutex> lock(log.mutex);
    // Stamped under the lock because initLog may replace the clock, and so that entries are
    // written in the order they were stamped.
    entry.time = log.clock();
    writeToStandardError(formatTextLine(entry));
    for (const auto& slot : log.hooks) {
        for (LogLevel wanted : slot.levels) {
            if (wanted == level) {
                slot.hook(entry);
                break;
            }
        }
    }
}

void initLog(const std::string& logFilePath,
             std::function<std::chrono::system_clock::time_point()> clock) {
    // Shared because a std::function must be able to copy its callable; the file lives as long as
    // the hook that holds it.
    auto file = std::make_shared<RotatingLog>(
        logFilePath, clock,
        static_cast<std::uint64_t>(settingInt(
            "BREVALT_LOG_DAILY_BYTES", static_cast<long long>(RotatingLog::kDefaultMaxBytesPerDay),
            4096, 1LL << 40)));
    const int id = addLogHook({LogLevel::Info, LogLevel::Error}, [file](const LogEntry& entry) {
        const int result = file->write(formatJsonLine(entry));
        if (result != 0) {
            // Calling Error here would lock the mutex that logMessage already holds.
            writeToStandardError(std::string("Failed to fire hook: ") + std::strerror(-result) +
                                 "\n");
        }
    });
    Logger& log = logger();
    int previous;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.clock = std::move(clock);
        previous = log.fileHookId;
        log.fileHookId = id;
    }
    // The new hook is in place before the old one goes, so no entry logged meanwhile misses the
    // file output. This stands outside the block because removeLogHook locks the mutex itself.
    if (previous != 0) removeLogHook(previous);
}

void initLog() {
    initLog(resourcesFolder() + "/logs/agent.log", [] { return std::chrono::system_clock::now(); });
}

namespace detail {

void logJoined(LogLevel level, Join join, const LogFirstOperand& first,
               std::vector<LogValue> rest) {
    // The first operand comes separately since it carries the call site. Back at the front, "n=",
    // 1, 2, "!" joins print-style to n=1 2!
    rest.insert(rest.begin(), first.value());
    logMessage(level, join == Join::PrintStyle ? joinPrintStyle(rest) : joinWithBlanks(rest),
               first.where());
}

void logFormatted(LogLevel level, const LogFormat& format, const std::vector<LogValue>& values) {
    logMessage(level, formatPrintf(format.format(), values), format.where());
}

void abortAfterPanic() {
    std::abort();
}

}  // namespace detail

}  // namespace brevalt
