// The relay's own log: one line per statement, on standard output (which
// the agent logs) and appended to the relay's log file in ./logs/.
//
// A line is the local date and time, a blank, the build revision tag, the
// statement's "(file:line)", the message and a line feed, cut to 255 bytes.
// Every statement is at info level; the relay has no lower threshold. The
// file is opened, written and closed for each line, so a missing ./logs/
// loses only the file copy. Callable from any thread: whole lines never
// interleave. Never log the device password.
#pragma once

#include <ctime>
#include <string>

inline constexpr size_t kRelayLogLineMax = 255;
inline constexpr int kRelayLogKeepDays = 7;

// "./logs/<sn>-<year>-<month>-<day>.log" for the local date of `when`,
// without zero padding. The relay fixes it once at start.
std::string relayLogPath(const std::string& sn, std::time_t when);

// Sets the file that later lines are appended to (empty: standard output only).
void setRelayLogPath(const std::string& path);

// The local time of `when` as "%Y-%m-%d %H:%M:%S".
std::string relayLogDateTime(std::time_t when);

// One line as the log writes it, line feed included.
std::string formatRelayLogLine(const std::string& dateTime, const char* file, int line,
                               const std::string& message);

void relayLog(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define RELAY_LOG(...) relayLog(__FILE_NAME__, __LINE__, __VA_ARGS__)

// Removes the relay log files in `folder` (names "<sn>-Y-M-D.log") last
// changed more than `keepDays` days before `now`; other files stay. Returns
// how many were removed.
int removeOldRelayLogs(const std::string& folder, std::time_t now, int keepDays);

// Pushes standard output and standard error out; the last step before _exit.
void flushRelayLog();
