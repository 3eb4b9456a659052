// The relay's command line: exactly two arguments, the user identifier and
// the serial number, each as the agent's control interface accepts them (no
// blanks or control characters, bounded lengths, a serial number that names
// a file inside ./logs/).
//
// Pure function, called by main() before anything else.
#pragma once

#include <string>

struct RelayArguments {
    std::string uid;
    std::string sn;
};

// The line printed on standard error when the arguments are refused.
inline constexpr const char* kRelayUsage = "usage: brtpservice <uid> <sn>";

// True and `out` filled when the command line may be used; otherwise false
// and `problem` says why ("expected two arguments", "invalid sn", ...).
bool parseRelayArguments(int argc, const char* const* argv, RelayArguments* out,
                         std::string* problem);
