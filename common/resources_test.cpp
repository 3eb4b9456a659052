#include "common/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace brevalt {
namespace {

class ResourcesTest : public ::testing::Test {
  protected:
    // The environment is shared by the whole process, so a value left behind would reach later
    // tests.
    void TearDown() override { ::unsetenv("BREVALT_RESOURCES"); }
};

TEST_F(ResourcesTest, ResourcesFolderIsTheSettingOrTheProgramsFolder) {
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(resourcesFolder(), std::filesystem::path(self).parent_path().string());
    ::setenv("BREVALT_RESOURCES", "/opt/bundle", 1);
    EXPECT_EQ(resourcesFolder(), "/opt/bundle");
    ::setenv("BREVALT_RESOURCES", "", 1);
    // An empty value must behave like an unset one.
    EXPECT_EQ(resourcesFolder(), std::filesystem::path(self).parent_path().string());
}

// Started as "BREVALT_RESOURCES=res ./res/BrevaltAgent": the folder is the
// same absolute one before and after the program changes into it.
TEST_F(ResourcesTest, RelativeSettingNamesTheFolderUnderTheStartFolder) {
    const std::filesystem::path start = std::filesystem::current_path();
    const struct {
        const char* setting;
        std::filesystem::path expected;
    } cases[] = {
        {"res", start / "res"},
        {"./res/", start / "res"},
        {"res/../other", start / "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ::setenv("BREVALT_RESOURCES", c.setting, 1);
        EXPECT_EQ(resourcesFolder(), c.expected.string());
        ASSERT_EQ(::chdir("/"), 0);
        EXPECT_EQ(resourcesFolder(), c.expected.string());
        ASSERT_EQ(::chdir(start.c_str()), 0);
    }
}

}  // namespace
}  // namespace brevalt
