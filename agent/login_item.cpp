#include "agent/login_item.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/edition.h"
#include "common/file_text.h"
#include "common/log.h"

namespace brevalt {
namespace {

// The launcher's path as one word of a shell command line.
[[maybe_unused]] std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

// One argument of a desktop entry's Exec line: quoted, with the characters
// that the quoting and the string value give meaning escaped.
[[maybe_unused]] std::string execArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\\') {
            // Four for one: reading the string value halves them to two, and undoing the quotes
            // leaves one.
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            // A single % would start a field code such as %f.
            quoted += "%%";
        } else if (c == '\n') {
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// An unset variable gives an empty string, since a std::string must not be built from a null
// pointer.
std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

#ifdef __APPLE__
std::string loginItemPath(const std::string& home, const std::string&) {
    return home + "/Library/LaunchAgents/" + edition().name + ".plist";
}

std::string loginItemContent(const std::string& launcher) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "  <key>Label</key>\n  <string>") +
           edition().name +
           "</string>\n"
           "  <key>ProgramArguments</key>\n  <array>\n"
           "    <string>sh</string>\n    <string>-c</string>\n    <string>" +
           launcher +
           "</string>\n  </array>\n"
           "  <key>RunAtLoad</key>\n  <true/>\n"
           "  <key>AbandonProcessGroup</key>\n  <true/>\n"
           "</dict>\n</plist>\n";
}
#else
std::string loginItemPath(const std::string& home, const std::string& configHome) {
    const std::string base =
        !configHome.empty() && configHome[0] == '/' ? configHome : home + "/.config";
    return base + "/autostart/" + edition().name + ".desktop";
}

std::string loginItemContent(const std::string& launcher) {
    return std::string(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=") +
           edition().name +
           "\n"
           "Exec=sh -c " +
           execArgument(shellWord(launcher)) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}
#endif

void makeAutoStart() {
    const std::string path = loginItemPath(envOr("HOME"), envOr("XDG_CONFIG_HOME"));
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        Info("App has been autostart");
        return;
    }
    Info("make app autstart");
#ifdef __APPLE__
    const std::string launcher = edition().installedMainProgram;
#else
    const std::string launcher = (std::filesystem::current_path(error) / "launcher").string();
#endif
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) {
        Errorf("mkdir %s: %s", folder.c_str(), error.message().c_str());
        return;
    }
    if (const int err = writeFileText(path, loginItemContent(launcher), 0666); err != 0) {
        Errorf("write %s: %s", path.c_str(), std::strerror(err));
    }
}

}  // namespace brevalt
