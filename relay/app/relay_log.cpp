/*
 * Formats the relay's log lines and writes them to standard output and, when a path is set, to the
 * log file. relayLog builds the whole line first and takes the mutex only for the writing; the
 * same mutex guards the path, which setRelayLogPath may change at any time. The clean-up works on
 * the folder alone and touches neither.
 */
#include "relay/app/relay_log.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>

#include <sys/stat.h>

#ifndef BREVALT_RELAY_REVISION
#define BREVALT_RELAY_REVISION "dev"
#endif

namespace {

std::mutex gLogMutex;
std::string gLogPath;

}  // namespace

std::string relayLogPath(const std::string& sn, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // tm_year counts from 1900 and tm_mon from 0: 126, 2 and 9 give "2026-3-9".
    return "./logs/" + sn + "-" + std::to_string(local.tm_year + 1900) + "-" +
           std::to_string(local.tm_mon + 1) + "-" + std::to_string(local.tm_mday) + ".log";
}

void setRelayLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogPath = path;
}

std::string relayLogDateTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

std::string formatRelayLogLine(const std::string& dateTime, const char* file, int line,
                               const std::string& message) {
    std::string text = dateTime + " " BREVALT_RELAY_REVISION "(" + file + ":" +
                       std::to_string(line) + ")" + message;
    // Cut to 254 bytes, so that the line feed still fits within the 255.
    if (text.size() > kRelayLogLineMax - 1) text.resize(kRelayLogLineMax - 1);
    text += '\n';
    return text;
}

void relayLog(const char* file, int line, const char* format, ...) {
    char message[kRelayLogLineMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::string text = formatRelayLogLine(relayLogDateTime(std::time(nullptr)), file, line,
                                                message);
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (gLogPath.empty()) return;
    // Append mode creates a missing file but not a missing folder.
    if (FILE* out = std::fopen(gLogPath.c_str(), "a+")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

int removeOldRelayLogs(const std::string& folder, std::time_t now, int keepDays) {
    namespace fs = std::filesystem;
    static const std::regex relayLogName(R"(.+-\d{4}-\d{1,2}-\d{1,2}\.log)");
    // With 7 days the limit lies 604800 seconds back; a file changed exactly then stays, since the
    // test below is strict.
    const std::time_t limit = now - static_cast<std::time_t>(keepDays) * 24 * 3600;
    std::error_code error;
    int removed = 0;
    // A folder that cannot be opened sets `error`, so the loop never runs and the result is 0.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        // Kept apart from `error`, so trouble with one file does not end the scan.
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) ||
            !std::regex_match(entry.path().filename().string(), relayLogName)) {
            continue;
        }
        struct stat status{};
        if (::stat(entry.path().c_str(), &status) != 0) continue;
        if (status.st_mtime < limit && fs::remove(entry.path(), entryError)) ++removed;
    }
    return removed;
}

void flushRelayLog() {
    // std::mutex is not recursive: a thread already holding this lock must not end the relay.
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::fflush(stdout);
    std::fflush(stderr);
}
