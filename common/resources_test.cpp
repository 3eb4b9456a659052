/*
 * Checks the order of the two sources by setting and clearing the environment variable within one
 * process.
 */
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

}  // namespace
}  // namespace brevalt
