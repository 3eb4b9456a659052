#include "common/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "common/log_capture.h"

namespace brevalt {
namespace {

class ResourcesTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ::unsetenv("BREVALT_RESOURCES");
        ::unsetenv("BREVALT_TEST_VALUE");
    }
};

TEST_F(ResourcesTest, ResourcesFolderIsTheSettingOrTheProgramsFolder) {
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(resourcesFolder(), std::filesystem::path(self).parent_path().string());
    ::setenv("BREVALT_RESOURCES", "/opt/bundle", 1);
    EXPECT_EQ(resourcesFolder(), "/opt/bundle");
    ::setenv("BREVALT_RESOURCES", "", 1);
    EXPECT_EQ(resourcesFolder(), std::filesystem::path(self).parent_path().string());
}

TEST_F(ResourcesTest, StringSettingWithOrWithoutPrefix) {
    EXPECT_EQ(settingString("BREVALT_TEST_VALUE", "fallback"), "fallback");
    ::setenv("BREVALT_TEST_VALUE", "set", 1);
    EXPECT_EQ(settingString("BREVALT_TEST_VALUE", "fallback"), "set");
    EXPECT_EQ(settingString("TEST_VALUE", "fallback"), "set");
    ::setenv("BREVALT_TEST_VALUE", "", 1);
    EXPECT_EQ(settingString("TEST_VALUE", "fallback"), "fallback");
}

TEST_F(ResourcesTest, IntegerSettingFallsBackOnBadValuesAndLogsThem) {
    struct Case {
        const char* value;
        long long expected;
        bool logged;
    } cases[] = {
        {nullptr, 8080, false}, {"1935", 1935, false}, {"-5", -5, false},
        {"12ab", 8080, true},   {"", 8080, false},     {"99999999999999999999", 8080, true},
        {" 7", 7, false},       {"seven", 8080, true},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ::setenv("BREVALT_TEST_VALUE", c.value, 1);
        } else {
            ::unsetenv("BREVALT_TEST_VALUE");
        }
        LogCapture capture;
        EXPECT_EQ(settingInt("TEST_VALUE", 8080), c.expected) << (c.value ? c.value : "unset");
        const auto entries = capture.entries();
        EXPECT_EQ(!entries.empty(), c.logged) << (c.value ? c.value : "unset");
        if (c.logged && !entries.empty()) {
            EXPECT_EQ(entries[0].level, LogLevel::Error);
            EXPECT_NE(entries[0].message.find("BREVALT_TEST_VALUE"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace brevalt
