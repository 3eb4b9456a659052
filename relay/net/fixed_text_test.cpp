/*
 * Checks the field helpers at the edges of their sizes, filling each target with 'z' beforehand so
 * that missing padding and writes past the end both show.
 */
#include "relay/net/fixed_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mirado {
namespace {

TEST(FixedText, FieldTextStopsAtTheFirstNulOrTheFieldsEnd) {
    const char padded[8] = {'c', 'a', 'm', 0, 'x', 'x', 'x', 'x'};
    EXPECT_EQ(fixedFieldText(padded, sizeof padded), "cam");
    const char full[4] = {'a', 'b', 'c', 'd'};  // no terminator
    EXPECT_EQ(fixedFieldText(full, sizeof full), "abcd");
    const uint8_t bytes[3] = {'i', 'd', 0};
    EXPECT_EQ(fixedFieldText(bytes, sizeof bytes), "id");
    // Size 0 must read nothing, although the array starts with text.
    EXPECT_EQ(fixedFieldText(padded, 0), "");
}

TEST(FixedText, SetFillsTheWholeFieldAndCutsAtItsSize) {
    struct Case {
        std::string text;
        std::string field;  // all 6 bytes
    } cases[] = {
        {"", std::string(6, '\0')},
        {"ab", std::string("ab\0\0\0\0", 6)},
        {"abcdef", "abcdef"},
        {"abcdefgh", "abcdef"},
    };
    for (const auto& c : cases) {
        // Two bytes longer than the size passed below, so field[6] serves as a guard.
        char field[8];
        std::memset(field, 'z', sizeof field);
        setFixedField(field, 6, c.text);
        // The explicit length makes the comparison cover the padding too: "ab" must be followed by
        // four NULs.
        EXPECT_EQ(std::string(field, 6), c.field) << c.text;
        EXPECT_EQ(field[6], 'z') << "wrote past the field for " << c.text;
    }
}

TEST(FixedText, CopyAlwaysLeavesATerminatedString) {
    struct Case {
        const char* text;
        std::string field;  // all 4 bytes
    } cases[] = {
        {nullptr, std::string(4, '\0')},
        {"ab", std::string("ab\0\0", 4)},
        {"abc", std::string("abc\0", 4)},
        {"abcdef", std::string("abc\0", 4)},
    };
    for (const auto& c : cases) {
        char field[5];
        std::memset(field, 'z', sizeof field);
        // The cut falls after three characters, as the fourth byte is the terminator's.
        copyTextField(field, 4, c.text);
        EXPECT_EQ(std::string(field, 4), c.field) << (c.text ? c.text : "null");
        EXPECT_EQ(field[4], 'z');
    }
    char untouched = 'z';
    // Size 0 leaves no room even for a terminator.
    copyTextField(&untouched, 0, "a");
    EXPECT_EQ(untouched, 'z');
}

}  // namespace
}  // namespace mirado
