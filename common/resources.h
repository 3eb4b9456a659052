// The resources folder: every program resolves its relative paths in it.
// A plain function, callable from any thread (it only reads the environment
// and /proc; nobody changes them after start).
#pragma once

#include <string>

namespace brevalt {

// $BREVALT_RESOURCES when set and not empty, else the folder that holds the
// running program (/proc/self/exe; on macOS the edition's installed
// resources folder, common/edition.h). "." when neither can be found. A relative
// setting is resolved against the folder the program was started in, so the
// answer stays the same absolute path after the program changes folder.
std::string resourcesFolder();

}  // namespace brevalt
