// Checks the user identifier and serial number that a page hands to the
// control interface before the agent uses them.
//
// The serial number names files in ./logs/ and both values become words of
// the relay's command line, which is split at blanks, and are copied into
// fixed buffers of the relay. A value that cannot pass through all of that
// unchanged is refused. Pure function, callable from any thread.
#pragma once

#include <string_view>

namespace brevalt {

// Longest identifiers the relay takes (its buffers hold one byte more).
inline constexpr size_t kMaxUidBytes = 15;
inline constexpr size_t kMaxSnBytes = 31;

// Returns nullptr when `uid` and `sn` may be used, otherwise the text of the
// refusal ("invalid sn", "invalid uid").
const char* cameraIdentityProblem(std::string_view uid, std::string_view sn);

}  // namespace brevalt
