// The resources folder: every program resolves its relative paths in it.
// A plain function, callable from any thread (it only reads the environment
// and /proc; nobody changes them after start).
#pragma once

#include <string>

namespace brevalt {

// $BREVALT_RESOURCES when set and not empty, else the folder that holds the
// running program (/proc/self/exe). "." when neither can be found.
std::string resourcesFolder();

}  // namespace brevalt
