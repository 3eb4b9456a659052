// The reader of one output pipe of a child process (cli_command.h).
//
// It logs every chunk that arrives, exactly as read, as one info entry, and
// at the end logs its end result at error level ("<nil>" after end of file).
// The reader owns the pipe's descriptor and is the only one to close it, so
// nobody can close it under a read and let the number be reused. Whoever
// started it ends it early through a stop descriptor instead: once that
// becomes readable the reader takes what is in the pipe at that moment and
// ends, even when a grandchild still holds the pipe's write end.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace brevalt {

inline constexpr std::size_t kPipeReadSize = 1024;

// Runs on the calling thread until the pipe ends or stop is requested, then
// closes pipeFd and calls endReport with the end result: no error for end of
// file, the read error, or std::errc::operation_canceled when it was stopped
// with the pipe still open. stopFd (an eventfd or any descriptor that becomes
// readable) is only watched, never read or closed.
void readAndPrint(int pipeFd, int stopFd, const std::function<void(std::error_code)>& endReport);

}  // namespace brevalt
