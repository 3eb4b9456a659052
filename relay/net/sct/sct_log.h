// SCT's own error lines on standard output: "[hh:mm:ss.uuuuuu] [thread] "
// (the hour is UTC + 8, whatever the machine's zone), then
// "function:line: message". Any thread; lines never interleave.
#pragma once

namespace sct {

void ErrorLine(const char* function, int line, const char* message);

}  // namespace sct

#define SCT_ERROR_LINE(message) ::sct::ErrorLine(__func__, __LINE__, message)
