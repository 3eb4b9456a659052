/*
 * Checks the mode texts, the exact JSON line and the replacement of the file in a temporary
 * folder, reading it back after each write.
 */
#include "relay/app/mode_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/test_support/temp_folder.h"

namespace fs = std::filesystem;

TEST(ModeFile, NamesTheModesTheChannelReports) {
    const std::pair<int, const char*> cases[] = {
        {1, "p2p"}, {2, "relay"}, {3, "lan"}, {4, "unknown(4)"}, {0, "unknown(0)"}, {-7, "unknown(-7)"},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(modeText(mode), text) << mode;
}

TEST(ModeFile, IsOneJsonLineWithEscapedValues) {
    EXPECT_EQ(modeFileContent("u1", "SN1", "p2p"), "{\"uid\":\"u1\",\"sn\":\"SN1\",\"mode\":\"p2p\"}\n");
    // A quote and a backslash are the characters that would break the line if copied in unescaped;
    // parsing it gives the first values back.
    const std::string content = modeFileContent("a\"b\\c", "S\"N", "lan");
    EXPECT_EQ(content, "{\"uid\":\"a\\\"b\\\\c\",\"sn\":\"S\\\"N\",\"mode\":\"lan\"}\n");
    const auto parsed = nlohmann::json::parse(content);
    EXPECT_EQ(parsed["uid"], "a\"b\\c");
    EXPECT_EQ(parsed["sn"], "S\"N");
}

TEST(ModeFile, IsReplacedWholeAndNamedAfterTheWholeSerialNumber) {
    brevalt::TempFolder folder;
    const std::string sn(30, 'S');
    ASSERT_TRUE(writeModeFile(folder.path(), "u1", sn, 2));
    EXPECT_EQ(brevalt::readFile(folder / sn), modeFileContent("u1", sn, "relay"));
    ASSERT_TRUE(writeModeFile(folder.path(), "u1", sn, 1));
    EXPECT_EQ(brevalt::readFile(folder / sn), modeFileContent("u1", sn, "p2p"));
    // Each write has other content of another length, so remains of the one before would show in
    // the comparison.
    ASSERT_TRUE(writeModeFile(folder.path(), "u1", sn, 4));
    EXPECT_EQ(brevalt::readFile(folder / sn), modeFileContent("u1", sn, "unknown(4)"));
    // Counts every entry, dot names included, so a temporary file left by one of the three writes
    // would fail here.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), sn) << "nothing left beside it";
    }
    EXPECT_EQ(entries, 1);
    // The folder is not created: the temporary file cannot be opened, and the result is false.
    EXPECT_FALSE(writeModeFile(folder / "missing", "u1", "SN1", 1));
}
