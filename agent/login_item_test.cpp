/*
 * Checks the Linux form of the login item: first the path and content as plain strings, then
 * makeAutoStart on temporary folders, with the log captured to see what it reported. These tests
 * change the environment, the working directory and the umask, which belong to the whole process,
 * so they must not run beside other threads that depend on them.
 */
#include "agent/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/log_capture.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/scoped_env.h"

namespace brevalt {
namespace {

TEST(LoginItemTest, TheAutostartEntryStartsTheLauncherOfTheResourcesFolder) {
    EXPECT_EQ(loginItemPath("/home/u", ""), "/home/u/.config/autostart/Brevalt.desktop");
    EXPECT_EQ(loginItemPath("/home/u", "/cfg"), "/cfg/autostart/Brevalt.desktop");
    EXPECT_EQ(loginItemPath("/home/u", "relative"), "/home/u/.config/autostart/Brevalt.desktop");
    EXPECT_EQ(loginItemContent("/opt/Brevalt/launcher"),
              "[Desktop Entry]\nType=Application\nName=Brevalt\n"
              "Exec=sh -c \"'/opt/Brevalt/launcher'\"\nX-GNOME-Autostart-enabled=true\n");
    // A folder with blanks, quotes and the characters the entry's Exec
    // quoting gives meaning still names one program.
    EXPECT_EQ(loginItemContent("/o p/it's $x\\%/launcher"),
              "[Desktop Entry]\nType=Application\nName=Brevalt\n"
              "Exec=sh -c \"'/o p/it'\\\\\\\\''s \\$x\\\\\\\\%%/launcher'\"\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(LoginItemTest, TheItemIsWrittenOnceAndLeftAloneAfter) {
    TempFolder home;
    TempFolder resources;
    ScopedEnv homeVariable("HOME", home.path().c_str());
    // Without this variable the item goes below HOME.
    ScopedEnv configVariable("XDG_CONFIG_HOME", nullptr);
    const auto previous = std::filesystem::current_path();
    // Stands in for the resources folder, as the launcher's path is built from the working
    // directory.
    std::filesystem::current_path(resources.path());
    LogCapture log;

    // A known mask makes the modes below exact: 0666 becomes 0644 for the file, and 0777 becomes
    // 0755 for the folder.
    const mode_t oldMask = ::umask(022);
    makeAutoStart();
    ::umask(oldMask);
    const std::string path = home / ".config/autostart/Brevalt.desktop";
    EXPECT_EQ(readFile(path), loginItemContent(resources / "launcher"));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((home / ".config/autostart").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    // Different content shows that the second call leaves the file alone; rewriting the same text
    // would go unnoticed.
    std::ofstream(path, std::ios::trunc) << "changed by the user";
    makeAutoStart();
    EXPECT_EQ(readFile(path), "changed by the user");

    std::vector<std::string> messages;
    for (const LogEntry& entry : log.entries()) messages.push_back(entry.message);
    // Exactly one message per call, so no error was logged either.
    EXPECT_EQ(messages, (std::vector<std::string>{"make app autstart", "App has been autostart"}));
    std::filesystem::current_path(previous);
}

TEST(LoginItemTest, AFolderThatCannotBeMadeIsLoggedAndStartGoesOn) {
    TempFolder home;
    // A plain file named .config makes it impossible to create .config/autostart below it.
    std::ofstream(home / ".config") << "a file where the folder should be";
    ScopedEnv homeVariable("HOME", home.path().c_str());
    ScopedEnv configVariable("XDG_CONFIG_HOME", nullptr);
    LogCapture log;
    makeAutoStart();
    // Any entry at error level will do, and getting here at all shows that the call returned.
    bool errorLogged = false;
    for (const LogEntry& entry : log.entries()) errorLogged |= entry.level == LogLevel::Error;
    EXPECT_TRUE(errorLogged);
}

}  // namespace
}  // namespace brevalt
