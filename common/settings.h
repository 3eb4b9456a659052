// The one reader of the BREVALT_... settings.
//
// Every built-in address, port and period that tests redirect is read from
// an environment variable with the built-in value as default. All programs
// (agent, relay, small tools) read their settings here, so every setting
// follows one rule: unset or empty gives the default; a value that does not
// parse, or lies out of range, gives the default and is reported once per
// variable with a line on stderr (the relay has no agent log to write to).
//
// Plain functions, callable from any thread. They read the environment on
// every call, so callers read a setting once where they start and keep it.
#pragma once

#include <string>
#include <vector>

namespace brevalt {

// The variable's value as a decimal integer (blanks around it allowed).
// name is the full variable name, "BREVALT_AGENT_PORT". fallback when the
// variable is unset, empty, not one whole number, below minimum or above
// maximum.
long long settingInt(const char* name, long long fallback, long long minimum, long long maximum);

// The variable's value as it stands; fallback when it is unset or empty.
std::string settingString(const char* name, const std::string& fallback);

// The variable's value split at commas, blanks around each item trimmed and
// empty items dropped; fallback (may be null: no items) split the same way
// when the variable is unset or empty.
std::vector<std::string> settingList(const char* name, const char* fallback);

}  // namespace brevalt
