#include "common/resources.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "common/edition.h"
#include "common/settings.h"

namespace brevalt {
namespace {

std::string currentFolder() {
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

// The working folder the program was started in, taken before main() runs:
// every program changes into its resources folder, and a relative setting
// must keep naming the same folder afterwards.
const std::string gStartFolder = currentFolder();

}  // namespace

std::string resourcesFolder() {
    const std::string configured = settingString("BREVALT_RESOURCES", "");
    if (!configured.empty()) {
        if (configured.front() == '/' || gStartFolder.empty()) return configured;
        std::string absolute =
            (std::filesystem::path(gStartFolder) / configured).lexically_normal().string();
        while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
        return absolute;
    }
#ifdef __APPLE__
    return edition().installedResources;
#else
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string program(path, static_cast<std::size_t>(length));
    const auto slash = program.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : program.substr(0, slash);
#endif
}

}  // namespace brevalt
