#include "common/resources.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/log.h"

namespace brevalt {

namespace {

std::string variableName(const char* name) {
    const std::string text = name;
    return text.rfind("BREVALT_", 0) == 0 ? text : "BREVALT_" + text;
}

}  // namespace

std::string settingString(const char* name, const std::string& fallback) {
    const char* value = std::getenv(variableName(name).c_str());
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

long long settingInt(const char* name, long long fallback) {
    const std::string variable = variableName(name);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') return fallback;
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0') {
        Errorf("setting %s: bad value %q, using %d", variable, value, fallback);
        return fallback;
    }
    return number;
}

std::string resourcesFolder() {
    const std::string configured = settingString("BREVALT_RESOURCES", "");
    if (!configured.empty()) return configured;
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string program(path, static_cast<std::size_t>(length));
    const auto slash = program.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : program.substr(0, slash);
}

}  // namespace brevalt
