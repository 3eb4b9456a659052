/*
 * Checks how String8 shares, edits, compares and formats text. Sharing is observed through
 * c_str(): equal pointers mean one buffer, and editing a copy must change the copy's pointer but
 * not the original's. The last tests copy one string from several threads and append a string's
 * own text to itself.
 */
#include "relay/foundation/string8.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace mirado;

TEST(String8, AllEmptyStringsShareOneBuffer) {
    String8 a;
    String8 b("");
    String8 c(static_cast<const char*>(nullptr));
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.c_str(), c.c_str());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_STREQ(a.c_str(), "");
    String8 d("x");
    d.clear();
    EXPECT_EQ(d.c_str(), a.c_str());
}

TEST(String8, CopiesShareTheirCharactersUntilOneIsEdited) {
    String8 original("device-42");
    const char* chars = original.c_str();
    {
        String8 copy(original);
        EXPECT_EQ(copy.c_str(), chars);
        String8 assigned;
        assigned = original;
        EXPECT_EQ(assigned.c_str(), chars);

        copy.append("-x");
        EXPECT_NE(copy.c_str(), chars);
        EXPECT_STREQ(copy.c_str(), "device-42-x");
        assigned.toUpper();
        EXPECT_STREQ(assigned.c_str(), "DEVICE-42");
    }
    EXPECT_EQ(original.c_str(), chars) << "the original kept its buffer";
    EXPECT_STREQ(original.c_str(), "device-42");
}

TEST(String8, LengthComesFromTheBufferAndBytesAreKept) {
    const char bytes[] = "\xff\xfe\x80 not utf-8";
    String8 s(bytes);
    // sizeof counts the closing NUL, so the length is one less, while the memcmp covers that NUL
    // as well.
    EXPECT_EQ(s.size(), sizeof bytes - 1);
    EXPECT_EQ(memcmp(s.c_str(), bytes, sizeof bytes), 0);
    String8 part("abcdef", 3);
    EXPECT_STREQ(part.c_str(), "abc");
    EXPECT_EQ(part.length(), 3u);
}

TEST(String8, ComparisonIsByteOrder) {
    EXPECT_LT(String8("B"), String8("a"));
    EXPECT_LT(String8("a"), String8("ab"));
    // strcmp compares bytes as unsigned, so 0x80 ranks above 'z' (0x7a) even where char is signed.
    EXPECT_LT(String8("z"), String8("\x80"));
    EXPECT_EQ(String8("same"), String8("same"));
    EXPECT_TRUE(String8("same") == "same");
}

TEST(String8, EditingOperations) {
    String8 s;
    EXPECT_EQ(s.setTo("host"), OK);
    EXPECT_EQ(s.append(String8(":")), OK);
    EXPECT_EQ(s.appendFormat("%d", 8080), OK);
    EXPECT_STREQ(s.c_str(), "host:8080");
    EXPECT_EQ(s.find(":"), 4);
    EXPECT_EQ(s.find("nope"), -1);
    EXPECT_EQ(s.find("h", 99), -1);
    EXPECT_STREQ(String8::format("%s-%02d", "a", 7).c_str(), "a-07");

    // The buffer goes from 10 bytes to 4 here; memcpy leaves out the NUL and unlockBuffer(3)
    // writes it.
    char* buf = s.lockBuffer(3);
    ASSERT_NE(buf, nullptr);
    memcpy(buf, "abc", 3);
    EXPECT_EQ(s.unlockBuffer(3), OK);
    EXPECT_STREQ(s.c_str(), "abc");
    s.toUpper(1, 10);
    EXPECT_STREQ(s.c_str(), "aBC");
}

TEST(String8, CopiesCrossThreads) {
    String8 shared("shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The capture by value gives each thread its own String8 on the same buffer, so what the
        // threads contend for is the reference count.
        threads.emplace_back([shared] {
            for (int i = 0; i < 1000; ++i) {
                String8 copy(shared);
                EXPECT_EQ(copy.size(), 11u);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_STREQ(shared.c_str(), "shared text");
}

// Appending a string to itself, or a part of its own text, must read the text before
// the buffer is resized (AddressSanitizer reports a read of the freed buffer).
TEST(String8, AppendingItsOwnTextKeepsItIntact) {
    String8 s("abcdefghijklmnopqrstuvwxyz0123456789");
    // Kept as a std::string because a String8 copy would share the buffer; the resize would then
    // copy it instead of moving it, and the case under test would not arise.
    const std::string original = s.c_str();
    EXPECT_EQ(s.append(s), OK);
    EXPECT_EQ(std::string(s.c_str()), original + original);
    String8 t("0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(t.append(t.c_str() + 10), OK);
    EXPECT_STREQ(t.c_str(), "0123456789abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
    String8 u("xy");
    EXPECT_EQ(u.appendFormat("%s%s", u.c_str(), u.c_str()), OK);
    EXPECT_STREQ(u.c_str(), "xyxyxy");
}
