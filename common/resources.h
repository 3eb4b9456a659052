// The resources folder and the BREVALT_... settings.
//
// Every program resolves its relative paths in the resources folder, and
// every built-in address, port and period that tests redirect is read from
// the environment. Plain functions: callable from any thread (they only read
// the environment; nobody changes it after start).
#pragma once

#include <string>

namespace brevalt {

// $BREVALT_RESOURCES when set and not empty, else the folder that holds the
// running program (/proc/self/exe). "." when neither can be found.
std::string resourcesFolder();

// The setting's environment variable, or fallback when it is unset or empty.
// name is the variable's name, "BREVALT_RESOURCES"; a name without the
// "BREVALT_" prefix ("RESOURCES") gets it added.
std::string settingString(const char* name, const std::string& fallback);

// The same as a decimal integer. A value that is not one whole integer in
// range gives fallback, and the bad value is logged at error level.
long long settingInt(const char* name, long long fallback);

}  // namespace brevalt
