#include "common/web_locale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/log_capture.h"
#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

class WebLocaleTest : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    void writeLocal(const std::string& content) {
        std::ofstream(folder_ / "local", std::ios::binary) << content;
    }

    TempFolder folder_;
    std::filesystem::path previous_;
};

TEST_F(WebLocaleTest, OnlyTheNineWebLocalesPassExactly) {
    struct Case {
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"de", "de"},
        {"fr", "fr"},
        {"it", "it"},
        {"jp", "jp"},
        {"pt", "pt"},
        {"se", "se"},
        {"tc", "tc"},
        {"es-eu", "es-eu"},
        {"es-sa", "es-sa"},
        {"en", "en"},
        {"", "en"},
        {"de\n", "en"},
        {" de", "en"},
        {"DE", "en"},
        {"es", "en"},
        {"es-eu\n", "en"},
        {"zh", "en"},
        {"dee", "en"},
        {std::string("de\0", 3), "en"},
    };
    for (const Case& c : cases) {
        writeLocal(c.content);
        EXPECT_EQ(getWebLocal(), c.expected) << "content \"" << c.content << "\"";
    }
}

TEST_F(WebLocaleTest, AFileThatCannotBeReadGivesEnglishAndIsLogged) {
    LogCapture log;
    EXPECT_EQ(getWebLocal(), "en");
    std::filesystem::create_directory(folder_ / "local");
    EXPECT_EQ(getWebLocal(), "en");
    int errors = 0;
    for (const LogEntry& entry : log.entries()) {
        if (entry.level == LogLevel::Error && entry.message.find("./local") != std::string::npos) {
            ++errors;
        }
    }
    EXPECT_EQ(errors, 2);
}

TEST_F(WebLocaleTest, TheFileIsReadAfreshOnEveryCall) {
    writeLocal("fr");
    EXPECT_EQ(getWebLocal(), "fr");
    writeLocal("it");
    EXPECT_EQ(getWebLocal(), "it");
    std::filesystem::remove(folder_ / "local");
    EXPECT_EQ(getWebLocal(), "en");
}

}  // namespace
}  // namespace brevalt
