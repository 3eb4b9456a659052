/*
 * Runs the about window against a recording window and a fake xdg-open, then compares the page
 * address and the opener's lines. The fixture prepares the files and environment, and
 * openAndCallTerms() plays one whole session from open() to close. Locale and version come from
 * files in the working folder, so a test changes those files before it calls the helper.
 */
#include "tools/about/about_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"
#include "common/webview/recording_window.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;

// A resources folder as the working folder, the web service at a made-up
// base, and a recording xdg-open on PATH that writes each address it gets.
class AboutTest : public testing::Test {
  protected:
    void SetUp() override {
        // Kept for TearDown, which leaves the temporary folder before the members, and with them
        // folder_, are destroyed.
        previous_ = fs::current_path();
        fs::current_path(folder_.path());
        fs::create_directories(folder_ / "bin");
        const std::string opener = folder_ / "bin/xdg-open";
        // The line starts with the argument count, so an address split by the shell would show as
        // "2 ..." instead of "1 ...".
        std::ofstream(opener) << "#!/bin/sh\necho \"$# $1\" >> " << (folder_ / "opened") << "\n";
        ::chmod(opener.c_str(), 0755);
        // The version sits between other bytes, as it would inside a binary; the tests expect
        // 1.0.4 to be read out of it.
        std::ofstream(folder_ / "BrevaltAgent") << "bytes gitver:\"1.0.4\" bytes";
    }
    void TearDown() override { fs::current_path(previous_); }

    // Opens the window, calls terms `times` times, closes it; returns the
    // opener's lines.
    std::string openAndCallTerms(int times) {
        WebWindowOptions options;
        options.trustedOrigin = "https://www.brevalt.com";
        RecordingWindow window(options);
        AboutWindow about(window);
        about.open();
        // Taken before run(), because open() itself starts the navigation.
        navigations_ = window.navigations();
        EXPECT_EQ(window.title(), "About Brevalt");
        EXPECT_EQ(window.width(), 450);
        EXPECT_EQ(window.height(), 270);
        EXPECT_FALSE(window.resizable());
        // The window's loop needs a thread of its own, since this one waits for the answers and
        // then presses close to end the loop.
        std::thread main([&] { window.run(); });
        for (int i = 0; i < times; ++i) {
            const auto answer = window.waitAnswer(window.call("terms"));
            EXPECT_TRUE(answer && answer->ok && answer->resultJson == "\"\"");
        }
        window.pressClose();
        main.join();
        // The opener runs in the background; give it its moment.
        waitUntil([&] {
            const std::string lines = readFile(folder_ / "opened");
            // One line per call is expected; with `times` 0 the first check already holds.
            return std::count(lines.begin(), lines.end(), '\n') >= times;
        });
        return readFile(folder_ / "opened");
    }

    TempFolder folder_;
    fs::path previous_;
    std::vector<std::string> navigations_;
    // Declared before pathEnv_, which takes its text. The fake bin folder comes first, so it wins
    // over an installed xdg-open.
    const std::string path_ = folder_ / "bin:" + std::string(std::getenv("PATH"));
    ScopedEnv pathEnv_{"PATH", path_.c_str()};
    ScopedEnv service_{"BREVALT_WEB_SERVICE_URL", "https://www.brevalt.com"};
};

TEST_F(AboutTest, AFrenchLocaleGivesTheFrenchPagesAndTermsOpensEachTime) {
    std::ofstream(folder_ / "local") << "fr";
    // Both lines are equal, so the order in which the background openers finish does not matter.
    EXPECT_EQ(openAndCallTerms(2),
              "1 https://www.brevalt.com/fr/welcome/terms\n"
              "1 https://www.brevalt.com/fr/welcome/terms\n");
    ASSERT_EQ(navigations_.size(), 1u);
    // rfind with position 0 tests for a prefix; the time after "t=" changes from run to run.
    EXPECT_EQ(navigations_[0].rfind("https://www.brevalt.com/fr/welcome/agent/about/1.0.4?t=", 0),
              0u);
}

TEST_F(AboutTest, ALocaleOutsideTheWebLocalesGivesTheEnglishPages) {
    std::ofstream(folder_ / "local") << "xx";
    EXPECT_EQ(openAndCallTerms(1), "1 https://www.brevalt.com/en/welcome/terms\n");
    EXPECT_EQ(navigations_[0].rfind("https://www.brevalt.com/en/welcome/agent/about/1.0.4?t=", 0),
              0u);
}

TEST_F(AboutTest, WithoutTheAgentFileTheVersionIsEmpty) {
    fs::remove(folder_ / "BrevaltAgent");
    // No "local" file is written here either, so this also covers the English default.
    openAndCallTerms(0);
    EXPECT_EQ(navigations_[0].rfind("https://www.brevalt.com/en/welcome/agent/about/?t=", 0), 0u);
}

TEST(AboutPages, AddressesEscapeWhatCameFromFiles) {
    // The slash and question mark must become %2F and %3F, or the version would add a path element
    // or start the query early.
    EXPECT_EQ(aboutPageAddress("https://b", "de", "1.0/x?", 7),
              "https://b/de/welcome/agent/about/1.0%2Fx%3F?t=7");
    EXPECT_EQ(termsPageAddress("https://b", "es-eu"), "https://b/es-eu/welcome/terms");
}

}  // namespace
}  // namespace brevalt
