/*
 * Checks the tag search, the file reading and the version comparison, the first and last through
 * tables of cases. One loop runs the rows of a table and adds the row's own text to a failed
 * expectation, so a failing row does not hide the later ones. Only the reading test touches the
 * disk, in a temporary folder.
 */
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

TEST(InstalledVersion, OnlyAReadableHigherVersionIsNewer) {
    struct Case {
        const char* offered;
        const char* installed;
        bool newer;
    };
    // 1.0.5 -rf is refused at the blank, 1.2.3.4.5 at its fifth number and 1234567.0 for its seven
    // digits.
    const Case cases[] = {
        {"1.0.5", "1.0.4", true},    {"1.1", "1.0.9", true},        {"2", "1.9.9", true},
        {"1.0.10", "1.0.9", true},   {"1.0.4", "1.0.4", false},     {"1.0.4", "1.0.4.0", false},
        {"1.0.3", "1.0.4", false},   {"1.0.4", "", true},           {"1.0.4", "garbled", true},
        {"", "1.0.4", false},        {"1.0.5 -rf", "1.0.4", false}, {"1.0.5;", "1.0.4", false},
        {"v1.0.5", "1.0.4", false},  {"1..5", "1.0.4", false},      {"1.0.5.", "1.0.4", false},
        {"1.2.3.4.5", "1.0", false}, {"1234567.0", "1.0", false},   {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isNewerVersion(c.offered, c.installed), c.newer)
            << c.offered << " over " << c.installed;
    }
}

}  // namespace
}  // namespace brevalt
