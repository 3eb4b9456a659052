#include "relay/foundation/a_string.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/foundation/string8.h"

using namespace mirado;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(AString, EmptyStringsOwnNothingUntilWritten) {
    AString a, b;
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
    EXPECT_EQ(a.c_str(), b.c_str()) << "both point at the shared empty text";
    // The one byte is the NUL of the empty text, so the allocated size is 1 rather than 0.
    EXPECT_EQ(a.allocatedSize(), 1u);
}

TEST(AString, GrowsIn32ByteSteps) {
    AString s;
    s.append("12345");
    EXPECT_EQ(s.allocatedSize(), 32u);
    s.append(std::string(30, 'x').c_str());
    // 5 + 30 characters and the NUL need 36 bytes, which rounds up to two steps of 32.
    EXPECT_EQ(s.allocatedSize(), 64u);
    EXPECT_EQ(s.size(), 35u);
    s.clear();
    // Clearing gives up the 64 bytes instead of keeping them for reuse, so the size reads as for a
    // new string.
    EXPECT_EQ(s.allocatedSize(), 1u);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(AString, SetToWithALengthKeepsEmbeddedNuls) {
    AString s;
    // The explicit length makes the text run past the NUL at index 2; a plain C string argument
    // would end there.
    s.setTo("ab\0cd", 5);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(std::string(s.c_str(), 5), std::string("ab\0cd", 5));
    EXPECT_EQ(s.c_str()[5], '\0');
    AString t("12345", 3);
    EXPECT_STREQ(t.c_str(), "123");
    AString u{String8("from8")};
    EXPECT_STREQ(u.c_str(), "from8");
}

TEST(AString, AppendForms) {
    AString s("n=");
    s.append(-3);
    s.append(' ');
    // This value is above the largest 32-bit int, so it prints correctly only if the unsigned form
    // is chosen.
    s.append(4000000000u);
    s.append(" ");
    s.append(1.5);
    s.append(AString("|"));
    // Offset 2, length 3: takes "cde" out of "abcdef".
    s.append(AString("abcdef"), 2, 3);
    EXPECT_STREQ(s.c_str(), "n=-3 4000000000 1.500000|cde");
    AString self("xy");
    self.append(self);
    EXPECT_STREQ(self.c_str(), "xyxy");
}

TEST(AString, ComparisonsAndAffixes) {
    // Ordering goes by byte value, not alphabetically: 'B' is 0x42 and 'a' is 0x61.
    EXPECT_TRUE(AString("B") < AString("a"));
    EXPECT_TRUE(AString("ab") > AString("a"));
    EXPECT_TRUE(AString("Host").equalsIgnoreCase(AString("hOST")));
    EXPECT_TRUE(AString("abc").startsWith(""));
    EXPECT_TRUE(AString("abc").startsWithIgnoreCase("AB"));
    EXPECT_TRUE(AString("abc").endsWith("bc"));
    EXPECT_FALSE(AString("bc").endsWith("abc")) << "a suffix longer than the string";
    EXPECT_TRUE(AString("file.FLV").endsWithIgnoreCase(".flv"));
    EXPECT_TRUE(AString("same") == AString("same"));
    EXPECT_FALSE(AString("same") == AString("Same"));
}

TEST(AString, Hash) {
    EXPECT_EQ(AString().hash(), 0u);
    EXPECT_EQ(AString("a").hash(), static_cast<size_t>('a'));
    // The hash is h * 31 + byte, starting from 0, so "ab" gives 97 * 31 + 98 = 3105.
    EXPECT_EQ(AString("ab").hash(), static_cast<size_t>('a' * 31 + 'b'));
    EXPECT_EQ(AString("\xff").hash(), static_cast<size_t>(-1)) << "bytes are signed";
}

TEST(AString, EditingInPlace) {
    AString s("  hello world \t");
    s.trim();
    EXPECT_STREQ(s.c_str(), "hello world");
    s.insert(AString("big "), 6);
    EXPECT_STREQ(s.c_str(), "hello big world");
    // Removes the four characters " big" starting at index 5, which undoes the insertion.
    s.erase(5, 4);
    EXPECT_STREQ(s.c_str(), "hello world");
    EXPECT_EQ(s.find("world"), 6);
    // The search starts at index 5, so the 'o' at index 4 is passed over; the result still counts
    // from the start of the string.
    EXPECT_EQ(s.find("o", 5), 7);
    EXPECT_EQ(s.find("zzz"), -1);
    AString upper("MiXeD");
    upper.tolower();
    EXPECT_STREQ(upper.c_str(), "mixed");
    EXPECT_STREQ(StringPrintf("%s:%d", "h", 9).c_str(), "h:9");
}

TEST(AString, InsertingItsOwnTextCopiesItFirst) {
    struct Case {
        size_t reserve;  // spare room before the insertion, so it grows or not
        const char* expected;
    };
    for (const Case& c : {Case{0, "worldhello world"}, Case{64, "worldhello world"}}) {
        SCOPED_TRACE(c.reserve);
        AString s("hello world");
        for (size_t i = 0; i < c.reserve; ++i) s.append(' ');
        if (c.reserve > 0) s.erase(11, c.reserve);
        s.insert(s.c_str() + 6, 5, 0);
        EXPECT_STREQ(s.c_str(), c.expected);
    }
}

TEST(AString, OutOfRangeEditsAreReportedAndChangeNothing) {
    AString s("abc");
    // The reports go to stderr, so capture has to begin before the first rejected call.
    CaptureStderr();
    EXPECT_EQ(s.find("a", 4), -1);
    // Position 3 equals the size, but one character from there would already run past the end.
    s.erase(3, 1);
    s.erase(1, 5);
    s.insert("x", 1, 4);
    s.setTo(s, 0, 1);
    std::string log = GetCapturedStderr();
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_NE(log.find("[] libstagefright/foundation/AString:"), std::string::npos) << log;
    EXPECT_NE(log.find("CHECK_LE( start,size()) failed: 4 vs. 3"), std::string::npos) << log;
    EXPECT_NE(log.find("CHECK(&from != this) failed."), std::string::npos) << log;
    EXPECT_NE(log.find("CHECK_LE( insertionPos,mSize) failed: 4 vs. 3"), std::string::npos);
}

TEST(CompareTexts, EmptyWhenTheComparisonHolds) {
    EXPECT_TRUE(Compare_LE(3, 3).empty());
    EXPECT_STREQ(Compare_LE(5, 3).c_str(), "5 vs. 3");
    EXPECT_TRUE(Compare_LT(2, 3).empty());
    EXPECT_STREQ(Compare_LT(3, 3).c_str(), "3 vs. 3");
    EXPECT_STREQ(Compare_GE(1, 81u).c_str(), "1 vs. 81");
    EXPECT_TRUE(Compare_EQ(7, 7).empty());
}

// Text taken from the string itself is read before its storage is freed or moved
// (AddressSanitizer reports a read of the old storage).
TEST(AString, OwnTextAsArgumentStaysIntact) {
    AString s("abcdefghijklmnopqrstuvwxyz0123");  // 30 bytes in 32 of storage
    // The result needs 61 bytes with its NUL and only 32 are allocated, so the storage must grow
    // while the source lies inside it.
    s.append(s);
    EXPECT_STREQ(s.c_str(), "abcdefghijklmnopqrstuvwxyz0123abcdefghijklmnopqrstuvwxyz0123");
    // Offset 50 is the 'u' of the second copy. 70 characters and a NUL exceed 64 bytes, so the
    // storage has to grow again.
    s.append(s.c_str() + 50, 10);
    EXPECT_STREQ(s.c_str(),
                 "abcdefghijklmnopqrstuvwxyz0123abcdefghijklmnopqrstuvwxyz0123uvwxyz0123");
    s.setTo(s.c_str() + 3, 4);
    EXPECT_STREQ(s.c_str(), "defg");
    EXPECT_EQ(s.size(), 4u);
}
