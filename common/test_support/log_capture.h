// Collects the entries of the process-wide logger, for tests that check what
// was logged (the agent's tests may use it too).
//
// Thread-safe: entries arrive from any task; the test thread reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/log.h"

namespace brevalt {

class LogCapture {
  public:
    LogCapture() {
        id_ = addLogHook(
            {LogLevel::Panic, LogLevel::Fatal, LogLevel::Error, LogLevel::Warning, LogLevel::Info},
            [this](const LogEntry& entry) {
                std::lock_guard<std::mutex> lock(mutex_);
                entries_.push_back(entry);
                changed_.notify_all();
            });
    }
    ~LogCapture() { removeLogHook(id_); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

    // Waits until done(entries) holds or the time-out passes; returns
    // whether it held.
    bool waitFor(const std::function<bool(const std::vector<LogEntry>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
    }

    // Waits for an entry with exactly this message.
    bool waitForMessage(const std::string& message,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitFor(
            [&](const std::vector<LogEntry>& entries) {
                for (const auto& entry : entries) {
                    if (entry.message == message) return true;
                }
                return false;
            },
            timeout);
    }

  private:
    int id_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogEntry> entries_;
};

}  // namespace brevalt
