/*
 * Checks readMode against good, malformed and oversized mode files, and a missing one, in a
 * temporary folder that stands in for the resources folder.
 */
#include "agent/camera_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brevalt {
namespace {

class CameraModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/camera_mode_test.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        std::filesystem::create_directory(folder_ / "logs");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
    }
    void TearDown() override {
        // The working folder is restored first, so the process does not stay in a folder that is
        // then removed.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(folder_);
    }
    void writeModeFile(const std::string& sn, const std::string& content) {
        std::ofstream(folder_ / "logs" / sn) << content;
    }
    std::filesystem::path folder_;
    std::filesystem::path previous_;
};

TEST_F(CameraModeTest, ReadsTheModeOfTheRelaysFile) {
    // The object {"mode":"lan"} has 14 bytes, so padding by the limit minus 14 gives exactly 4096
    // bytes, which are read, and one blank more gives 4097, which are refused.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"uid":"u1","sn":"SN1","mode":"p2p"})", "p2p"},
        {R"x({"mode":"unknown(7)"})x", "unknown(7)"},
        {R"({"uid":"u1","sn":"SN1"})", ""},
        {R"({"mode":3})", ""},
        {R"(["mode","p2p"])", ""},
        {"not json", ""},
        {"", ""},
        // Up to the bound a padded file is still read; beyond it, nothing is.
        {R"({"mode":"lan"})" + std::string(kMaxModeFileBytes - 14, ' '), "lan"},
        {R"({"mode":"lan"})" + std::string(kMaxModeFileBytes - 13, ' '), ""},
        {R"({"mode":"lan"})" + std::string(64 * 1024 * 1024, ' '), ""},
    };
    for (const auto& [content, mode] : cases) {
        writeModeFile("SN1", content);
        EXPECT_EQ(readMode("SN1"), mode) << content;
    }
}

TEST_F(CameraModeTest, MissingFileGivesAnEmptyMode) {
    EXPECT_EQ(readMode("NOSUCH"), "");
}

}  // namespace
}  // namespace brevalt
