/*
 * Checks the converters and 16-bit string functions directly, then String8 and String16 working
 * with the same texts. One sample text, spelled out in all three encodings, serves as input for
 * some conversions and as the expected result of others. Broken and unpaired input, exact-fit
 * buffers and shared storage have their own cases. The tests keep no state between them, so they
 * can run in any order.
 */
#include "relay/foundation/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/foundation/string16.h"
#include "relay/foundation/string8.h"

using namespace mirado;

namespace {

// "aé€😀": one, two, three and four UTF-8 bytes; the last is a surrogate pair in UTF-16.
const char kMixed[] = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
// The same text takes 10 bytes, 5 UTF-16 units and 4 code points, which are the counts expected
// below. The closing zero lets the arrays be compared as terminated strings and is left out of the
// lengths passed to the converters.
const char16_t kMixed16[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
const char32_t kMixed32[] = {U'a', 0xE9, 0x20AC, 0x1F600, 0};

const uint8_t* bytes(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

}  // namespace

TEST(Unicode, ValidTextConvertsBetweenAllThreeEncodings) {
    // sizeof counts the literal's terminator, which must not be converted as a further code point.
    const size_t n8 = sizeof kMixed - 1;
    EXPECT_EQ(utf8_length(kMixed), 4);
    EXPECT_EQ(utf8_to_utf16_length(bytes(kMixed), n8), 5);
    EXPECT_EQ(utf8_to_utf32_length(kMixed, n8), 4);

    char16_t units[8];
    ASSERT_EQ(utf8_to_utf16(bytes(kMixed), n8, units, 8), 5);
    EXPECT_EQ(strcmp16(units, kMixed16), 0);

    char32_t points[8];
    ASSERT_EQ(utf8_to_utf32(kMixed, n8, points, 8), 4);
    EXPECT_EQ(std::u32string(points), std::u32string(kMixed32));

    char back[16];
    EXPECT_EQ(utf16_to_utf8_length(kMixed16, 5), 10);
    ASSERT_EQ(utf16_to_utf8(kMixed16, 5, back, sizeof back), 10);
    EXPECT_STREQ(back, kMixed);
    ASSERT_EQ(utf32_to_utf8(kMixed32, 4, back, sizeof back), 10);
    EXPECT_STREQ(back, kMixed);
}

// Each text is broken in a different way, and some start with a valid "a", which shows that a good
// beginning is not delivered on its own.
TEST(Unicode, BrokenUtf8IsRefusedWhole) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"stray continuation byte", "a\x80"},
        {"sequence cut short", "a\xe2\x82"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three-byte zero", "\xe0\x80\x80"},
        {"surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"lead byte 0xFF", "\xff"},
        {"continuation replaced by ASCII", "\xc3("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_length(c.text.c_str()), -1);
        EXPECT_EQ(utf8_to_utf16_length(bytes(c.text.data()), c.text.size()), -1);
        // The first unit starts as 'x', so finding 0 there later proves that the failed call wrote
        // the terminator.
        char16_t units[8] = {u'x'};
        EXPECT_EQ(utf8_to_utf16(bytes(c.text.data()), c.text.size(), units, 8), -1);
        EXPECT_EQ(units[0], 0) << "nothing but a terminator is written";
        EXPECT_TRUE(String16(c.text.c_str()).isEmpty());
        EXPECT_EQ(String8(c.text.c_str()).getUtf32Length(), -1);
    }
}

TEST(Unicode, ACodePointIsReadOnlyWhereOneStarts) {
    const char text[] = "\xc3(\xc3\xa9";
    // 99 is no index the call could produce for this text, so seeing it again shows that a failure
    // left next alone.
    size_t next = 99;
    EXPECT_EQ(utf32_from_utf8_at(text, 4, 0, &next), -1) << "a lead byte without its continuation";
    EXPECT_EQ(next, 99u);
    EXPECT_EQ(utf32_from_utf8_at(text, 4, 1, &next), '(');
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(utf32_from_utf8_at(text, 4, 2, &next), 0xE9);
    EXPECT_EQ(utf32_from_utf8_at(text, 4, 3, &next), -1);
    // The byte 0xA9 is present in the array, but a length of 3 puts it out of bounds for the
    // decoder.
    EXPECT_EQ(utf32_from_utf8_at(text, 3, 2, &next), -1) << "a sequence cut by the length";
}

TEST(Unicode, UnpairedSurrogatesBecomeReplacementCharacters) {
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    char out[16];
    // One byte for each letter and three for each replacement make 8. The 'b' after 0xD800 must
    // survive, because a failed pairing consumes just the surrogate.
    EXPECT_EQ(utf16_to_utf8_length(lone, 4), 8);
    ASSERT_EQ(utf16_to_utf8(lone, 4, out, sizeof out), 8);
    // The literal is split because a hex escape takes as many hex digits as follow, and 'b' would
    // be read as one of them.
    EXPECT_STREQ(out, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    // A high surrogate at the very end has no partner to read past.
    const char16_t tail[] = {0xD83D};
    ASSERT_EQ(utf16_to_utf8(tail, 1, out, sizeof out), 3);
    EXPECT_STREQ(out, "\xef\xbf\xbd");
}

TEST(Unicode, ConvertersNeverWritePastTheirDestination) {
    char16_t units[5];
    EXPECT_EQ(utf8_to_utf16(bytes(kMixed), sizeof kMixed - 1, units, 5), -1)
        << "five units and a terminator do not fit in five";
    // The text needs exactly 10 bytes, so the buffer is one short once the terminator is counted.
    char small[10];
    EXPECT_EQ(utf16_to_utf8(kMixed16, 5, small, sizeof small), -1);
    EXPECT_EQ(small[0], '\0');
    const char32_t bad[] = {0x110000};
    EXPECT_EQ(utf32_to_utf8_length(bad, 1), -1);
    const char32_t surrogate[] = {0xDFFF};
    EXPECT_EQ(utf32_to_utf8(surrogate, 1, small, sizeof small), -1);
}

TEST(Unicode, SixteenBitStringFunctions) {
    const char16_t abc[] = u"abc";
    const char16_t abd[] = u"abd";
    EXPECT_EQ(strlen16(abc), 3u);
    EXPECT_EQ(strnlen16(abc, 2), 2u);
    EXPECT_LT(strcmp16(abc, abd), 0);
    EXPECT_EQ(strncmp16(abc, abd, 2), 0);
    char16_t copy[6];
    strncpy16(copy, abc, 6);
    EXPECT_EQ(copy[3], 0);
    EXPECT_EQ(copy[5], 0) << "padded with zeros";
    EXPECT_EQ(strcmp16(strcpy16(copy, abd), abd), 0);
    // Neither array is terminated, so the stated lengths are all that bounds the comparison.
    const char16_t withZero[] = {u'a', 0, u'b'};
    const char16_t withZero2[] = {u'a', 0, u'c'};
    EXPECT_LT(strzcmp16(withZero, 3, withZero2, 3), 0) << "zeros inside are compared too";
    // The first two units are equal, so the shorter text sorts first.
    EXPECT_LT(strzcmp16(withZero, 2, withZero, 3), 0);
    EXPECT_EQ(strlen32(kMixed32), 4u);
    EXPECT_EQ(strnlen32(kMixed32, 2), 2u);
}

TEST(String16, SharesBuffersAndConvertsFromUtf8) {
    String16 a;
    String16 b("");
    // Pointers are compared, not contents: equal addresses are the evidence of a shared buffer
    // here and in the checks on copy below.
    EXPECT_EQ(a.string(), b.string()) << "empty strings share one buffer";
    String16 mixed(kMixed);
    ASSERT_EQ(mixed.size(), 5u);
    EXPECT_EQ(strcmp16(mixed.string(), kMixed16), 0);
    String16 copy(mixed);
    EXPECT_EQ(copy.string(), mixed.string());
    copy.replaceAll(u'a', u'b');
    EXPECT_NE(copy.string(), mixed.string()) << "an edit makes the buffer private";
    EXPECT_EQ(mixed.string()[0], u'a');
    EXPECT_EQ(String8(mixed), String8(kMixed));
    EXPECT_EQ(String8(kMixed32, 4), String8(kMixed));
}

TEST(String16, EditingOperations) {
    String16 s("Hello World");
    EXPECT_EQ(s.findFirst(u'o'), 4);
    EXPECT_EQ(s.findLast(u'o'), 7);
    EXPECT_EQ(s.findFirst(u'z'), -1);
    EXPECT_TRUE(s.startsWith(u"Hello"));
    EXPECT_FALSE(s.startsWith(String16("World")));
    ASSERT_EQ(s.makeLower(), OK);
    EXPECT_EQ(s, String16("hello world"));
    ASSERT_EQ(s.insert(5, u","), OK);
    EXPECT_EQ(s, String16("hello, world"));
    // An index past the end appends.
    ASSERT_EQ(s.insert(100, u"!"), OK);
    EXPECT_EQ(s, String16("hello, world!"));
    // The first argument is the count and the second the start: two units from index 5, the comma
    // and the space, go.
    ASSERT_EQ(s.remove(2, 5), OK);
    EXPECT_EQ(s, String16("helloworld!"));
    // A count beyond the end is cut to what is there, so everything from index 5 goes.
    ASSERT_EQ(s.remove(100, 5), OK);
    EXPECT_EQ(s, String16("hello"));
    ASSERT_EQ(s.append(String16(" again")), OK);
    EXPECT_EQ(s, String16("hello again"));
    // Appending its own units reads them before the buffer moves.
    ASSERT_EQ(s.append(s.string(), s.size()), OK);
    EXPECT_EQ(s, String16("hello againhello again"));
    ASSERT_EQ(s.remove(s.size(), 0), OK);
    EXPECT_TRUE(s.isEmpty());
    // An emptied string is back on the buffer that empty strings share.
    EXPECT_EQ(s.string(), String16().string());
}

TEST(String8Utf, Utf32Views) {
    String8 s(kMixed);
    ASSERT_EQ(s.getUtf32Length(), 4);
    // Four code points and the terminator that the u32string constructor below relies on.
    char32_t points[5];
    s.getUtf32(points);
    EXPECT_EQ(std::u32string(points), std::u32string(kMixed32));
    size_t next = 0;
    EXPECT_EQ(s.getUtf32At(1, &next), 0xE9);
    // One byte for 'a' and two for the sequence at index 1.
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(s.getUtf32At(2, &next), -1) << "the middle of a sequence is no code point";
    EXPECT_EQ(next, 3u) << "a failed read leaves nextIndex alone";
    EXPECT_EQ(s.getUtf32At(s.size(), &next), -1);

    String8 t("kept");
    const char32_t bad[] = {0xD800};
    EXPECT_EQ(t.setTo(bad, 1), ERR_BAD_VALUE);
    // A refused setTo() does not keep the earlier text.
    EXPECT_TRUE(t.isEmpty());
}
