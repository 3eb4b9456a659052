// Checks the user identifier and serial number that a page hands to the
// control interface before the agent uses them.
//
// The serial number names files in ./logs/ and both values become words of
// the relay's command line, which is split at blanks, and are copied into
// fixed buffers of the relay. A value that cannot pass through all of that
// unchanged is refused: blanks and control characters (C1 ones such as U+0085
// too), bytes that are not UTF-8, and serial numbers that would name one of
// the other files of ./logs/ (the agent's log and its dated files, the media
// server's files, the relays' own logs), which a relay would overwrite with
// its mode file. Pure function, callable from any thread.
#pragma once

#include <string_view>

namespace brevalt {

// Longest identifiers the relay takes (its buffers hold one byte more).
inline constexpr size_t kMaxUidBytes = 15;
inline constexpr size_t kMaxSnBytes = 31;

// Returns nullptr when `uid` and `sn` may be used, otherwise the text of the
// refusal ("invalid sn", "invalid uid"). An empty uid passes here (livesn
// needs none); a start refuses it with startUidProblem.
const char* cameraIdentityProblem(std::string_view uid, std::string_view sn);

// "invalid uid" for the uid of a start that would empty ./uid, else nullptr.
const char* startUidProblem(std::string_view uid);

}  // namespace brevalt
