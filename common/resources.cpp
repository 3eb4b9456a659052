/*
 * Prefers the configured folder and otherwise cuts the program's name off the path of the running
 * executable.
 */
#include "common/resources.h"

#include <unistd.h>

#include <climits>

#include "common/settings.h"

namespace brevalt {

std::string resourcesFolder() {
    const std::string configured = settingString("BREVALT_RESOURCES", "");
    if (!configured.empty()) return configured;
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string program(path, static_cast<std::size_t>(length));
    const auto slash = program.rfind('/');
    if (slash == std::string::npos) return ".";
    // For a program directly under the root the cut would leave an empty string.
    return slash == 0 ? "/" : program.substr(0, slash);
}

}  // namespace brevalt
