// Settings of the network layer, read from BREVALT_... environment variables
// with the built-in value as default. Any thread may call these; they read
// the environment on every call, so callers read a setting once where they
// start and keep the value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirado {

// The variable's value as a decimal integer; fallback when it is unset,
// empty, not a number, below minimum or above maximum.
int64_t settingInt(const char* name, int64_t fallback, int64_t minimum = 0,
                   int64_t maximum = INT64_MAX);

// The variable's value split at commas, blanks trimmed, empty items dropped;
// fallback split the same way when the variable is unset.
std::vector<std::string> settingList(const char* name, const char* fallback);

}  // namespace mirado
