#include "common/installed_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

TEST(InstalledVersion, TagReadingFollowsTheQuoteWithinNineBytes) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // The length is given because the bytes hold zeros, where a plain C string would end. The
    // literal is split after \x7f since the E would be read as another hex digit.
    const std::string bin(
        "\x7f"
        "ELF\0\0\x01",
        7);
    // With nine characters the quote is the ninth byte after the first character, the last one in
    // reach; a tenth character pushes it out.
    const Case cases[] = {
        {"plain tag", "gitver:\"1.0.4\"", "1.0.4"},
        {"tag inside binary bytes", bin + "gitver:\"2.1\"" + bin, "2.1"},
        {"one character", "gitver:\"7\"", "7"},
        {"nine characters", "gitver:\"123456789\"", "123456789"},
        {"ten characters then a quote", "gitver:\"1234567890\"", ""},
        {"ten characters without a quote", "gitver:\"abcdefghij", ""},
        {"quote after the file ends sooner", "gitver:\"1.2", ""},
        {"tag at the very end", "xx gitver:\"", ""},
        {"empty version", "gitver:\"\"", ""},
        {"first tag wins", "gitver:\"1.1\" gitver:\"2.2\"", "1.1"},
        {"no tag", "an agent file without the tag", ""},
        {"tag without its quote", "gitver:1.0.4\"", ""},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versionInTag(c.content), c.expected) << c.name;
    }
}

TEST(InstalledVersion, ReadsTheAgentFileAndGivesEmptyWhenItIsMissing) {
    TempFolder folder;
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(folder / "BrevaltAgent", std::ios::binary)
        << std::string(5000, '\0') << "gitver:\"1.0.4\"" << '\0';
    EXPECT_EQ(readVersion(folder / "BrevaltAgent"), "1.0.4");
    EXPECT_EQ(readVersion(folder / "missing"), "");
}

TEST(InstalledVersion, AnOfferedVersionIsOneShortPrintableWord) {
    const struct {
        std::string version;
        bool accepted;
    } cases[] = {
        {"1.0.5", true},
        {"1.0.3", true},
        {"2.0-rc1", true},
        {std::string(32, '9'), true},
        {"", false},
        {"1.0.5 --help", false},
        {"1.0.5\n", false},
        {"1.0.5\t", false},
        {std::string("1.0\0", 4), false},
        {"1.0.5\x7f", false},
        {"1.0.\xc3\xa9", false},
        {std::string(33, '9'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isVersionArgument(c.version), c.accepted) << c.version;
    }
}

}  // namespace
}  // namespace brevalt
