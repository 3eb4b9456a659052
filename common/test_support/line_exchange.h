// One exchange on a line-based control channel (the simulators', the status
// item's, the stand-in panel's): a line out, one answer line back. Test-only;
// callable from any thread.
#pragma once

#include <string>

namespace brevalt {

// Sends `line` and a line feed over the connected socket `fd`, reads one
// answer line (without its line feed) and closes `fd`. "" when the exchange
// fails or fd is negative.
std::string exchangeLine(int fd, const std::string& line);

}  // namespace brevalt
