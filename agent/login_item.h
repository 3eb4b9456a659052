// The login item: starts the bundle's main program (the launcher) at the
// user's next log-in. On macOS a per-user launch agent
// (~/Library/LaunchAgents/Brevalt.plist); on Linux an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/Brevalt.desktop, ~/.config/autostart without
// that variable). It is only written; nothing loads it now.
//
// makeAutoStart() runs once at start, on the main thread, after the working
// directory became the resources folder. Failures are logged at error level
// and start-up goes on.
#pragma once

#include <string>

namespace brevalt {

// Creates the login item when its file is missing ("make app autstart");
// an existing one is never rewritten ("App has been autostart").
void makeAutoStart();

// Where the login item lives for this home folder (and, on Linux, this
// XDG_CONFIG_HOME, which counts only when it is an absolute path).
std::string loginItemPath(const std::string& home, const std::string& configHome);

// The file's content. `launcher` is the main program's absolute path (on
// macOS the bundle's fixed one).
std::string loginItemContent(const std::string& launcher);

}  // namespace brevalt
