/*
 * Fills messages through the public setters, reads them back with the finders, and compares the
 * results, reference counts and printed text. Out places often start with a marker value, so a
 * lookup that wrongly writes, or fails to write, shows up. Who still owns an object is read from
 * its strong count or from a counter of live objects. Refusals are seen as failed-check text
 * captured from stderr; the run goes on after them, so the tests can also check what the message
 * still holds.
 */
#include "relay/foundation/a_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "relay/foundation/a_buffer.h"

using namespace mirado;

// A message code from up to four letters, first letter in the top byte.
constexpr uint32_t W(const char* s) {
    uint32_t v = 0;
    // Earlier letters move up a byte each round: "tick" gives 0x7469636b, while "ab" stops at its
    // NUL with 0x6162. The cast keeps a byte above 0x7f from sign-extending over the letters
    // before it.
    for (int i = 0; i < 4 && s[i]; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Counts itself in the caller's int while it lives, so a test can see when the last reference
// goes. That int must outlive the object, which is why the tests declare `alive` ahead of their
// messages.
struct Tracked : public RefBase {
    explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
    ~Tracked() override { --*alive_; }
    int* alive_;
};

}  // namespace

TEST(AMessage, EveryItemTypeRoundTrips) {
    int alive = 0;
    sp<AMessage> msg = new AMessage(W("abcd"), 7);
    EXPECT_EQ(msg->what(), static_cast<uint32_t>(W("abcd")));
    EXPECT_EQ(msg->target(), 7);
    int anchor = 0;
    {
        // These references end with the inner block, so the lookups further down succeed only if
        // the message kept the values alive itself.
        sp<RefBase> object = new Tracked(&alive);
        sp<AMessage> nested = new AMessage(1, 0);
        sp<ABuffer> buffer = new ABuffer(16);
        msg->setInt32("i32", -5);
        msg->setInt64("i64", INT64_MIN);
        msg->setSize("size", SIZE_MAX);
        msg->setFloat("float", 1.25f);
        msg->setDouble("double", -2.5);
        msg->setPointer("pointer", &anchor);
        msg->setString("string", "connectingIp");
        msg->setObject("object", object);
        msg->setMessage("message", nested);
        msg->setRect("rect", 1, 2, 3, 4);
        msg->setBuffer("buffer", buffer);
        EXPECT_EQ(object->getStrongCount(), 2) << "the item holds its own reference";
    }
    // Eleven items pass the four inline places, so both kinds of storage are read back: items 0 to
    // 3 inline, 4 to 10 in the overflow block.
    EXPECT_EQ(msg->countEntries(), 11u);

    int32_t i32 = 0;
    int64_t i64 = 0;
    size_t size = 0;
    float f = 0;
    double d = 0;
    void* p = nullptr;
    AString s("old text");
    sp<RefBase> object;
    sp<AMessage> nested;
    sp<ABuffer> buffer;
    int32_t l = 0, t = 0, r = 0, b = 0;
    // ASSERT rather than EXPECT, because `nested` and `buffer` are dereferenced below and would be
    // null after a failed lookup.
    ASSERT_TRUE(msg->findInt32("i32", &i32));
    ASSERT_TRUE(msg->findInt64("i64", &i64));
    ASSERT_TRUE(msg->findSize("size", &size));
    ASSERT_TRUE(msg->findFloat("float", &f));
    ASSERT_TRUE(msg->findDouble("double", &d));
    ASSERT_TRUE(msg->findPointer("pointer", &p));
    ASSERT_TRUE(msg->findString("string", &s));
    ASSERT_TRUE(msg->findObject("object", &object));
    ASSERT_TRUE(msg->findMessage("message", &nested));
    ASSERT_TRUE(msg->findRect("rect", &l, &t, &r, &b));
    ASSERT_TRUE(msg->findBuffer("buffer", &buffer));
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(size, SIZE_MAX);
    EXPECT_EQ(f, 1.25f);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(p, &anchor);
    EXPECT_STREQ(s.c_str(), "connectingIp") << "findString replaces the old text";
    EXPECT_EQ(nested->what(), 1u);
    EXPECT_EQ(buffer->capacity(), 16u);
    EXPECT_EQ((std::vector<int32_t>{l, t, r, b}), (std::vector<int32_t>{1, 2, 3, 4}));

    AMessage::Type type;
    EXPECT_STREQ(msg->getEntryNameAt(6, &type), "string");
    EXPECT_EQ(type, AMessage::kTypeString);
    // Valid indexes end at 10. `type` still holds kTypeString from the call above, so reading
    // kTypeInt32 (0) proves that it was written.
    EXPECT_EQ(msg->getEntryNameAt(11, &type), nullptr);
    EXPECT_EQ(type, AMessage::kTypeInt32);

    // Drops the reference that findObject handed out; the one object left alive then belongs to
    // the item alone.
    object.clear();
    EXPECT_EQ(alive, 1);
    msg->clear();
    EXPECT_EQ(alive, 0) << "clear releases object items";
    EXPECT_EQ(msg->countEntries(), 0u);
}

TEST(AMessage, LookupsNeedTheExactType) {
    sp<AMessage> msg = new AMessage;
    msg->setInt32("value", 3);
    int64_t wide = 99;
    AString text("kept");
    EXPECT_FALSE(msg->findInt64("value", &wide));
    EXPECT_FALSE(msg->findString("value", &text));
    EXPECT_EQ(wide, 99) << "out places untouched";
    EXPECT_STREQ(text.c_str(), "kept");
    EXPECT_TRUE(msg->contains("value"));
    EXPECT_FALSE(msg->contains("missing"));

    // Setting an existing name with another type replaces the item: the count stays 1 and the
    // int32 lookup stops matching.
    msg->setString("value", "now a string");
    EXPECT_EQ(msg->countEntries(), 1u);
    int32_t narrow = 0;
    EXPECT_FALSE(msg->findInt32("value", &narrow));
    EXPECT_TRUE(msg->findString("value", &text));
    EXPECT_STREQ(text.c_str(), "now a string");
}

TEST(AMessage, NamesKeepTheirPositionAndCompareExactly) {
    sp<AMessage> msg = new AMessage;
    msg->setInt32("first", 1);
    msg->setInt32("second", 2);
    // Five sets make four entries, because this one reuses the item at index 0. "firs" and "First"
    // catch a comparison by prefix or without regard to case.
    msg->setInt32("first", 10);
    msg->setInt32("firs", 3);
    msg->setInt32("First", 4);
    ASSERT_EQ(msg->countEntries(), 4u);
    AMessage::Type type;
    EXPECT_STREQ(msg->getEntryNameAt(0, &type), "first");
    int32_t v = 0;
    EXPECT_TRUE(msg->findInt32("first", &v));
    EXPECT_EQ(v, 10);
    EXPECT_TRUE(msg->findInt32("firs", &v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(msg->findInt32("First", &v));
    EXPECT_EQ(v, 4);
}

TEST(AMessage, StringLengthsAndNullReferences) {
    sp<AMessage> msg = new AMessage;
    msg->setString("three", "hello", 3);
    msg->setString("all", "hello");
    msg->setObject("none", nullptr);
    AString s;
    ASSERT_TRUE(msg->findString("three", &s));
    EXPECT_STREQ(s.c_str(), "hel");
    ASSERT_TRUE(msg->findString("all", &s));
    EXPECT_STREQ(s.c_str(), "hello");
    // Starts non-null so that the lookup must overwrite it: a stored null counts as found and
    // comes back as null.
    sp<RefBase> object = new AMessage;
    EXPECT_TRUE(msg->findObject("none", &object));
    EXPECT_FALSE(object);
    AString held;
    msg->findString("all", &held);
    // `held` has its own storage, so its text stays valid while the item's old string is replaced.
    msg->setString("all", held.c_str(), 2);
    ASSERT_TRUE(msg->findString("all", &s));
    EXPECT_STREQ(s.c_str(), "he");
}

TEST(AMessage, TheSixtyFifthNameIsRefused) {
    int alive = 0;
    sp<AMessage> msg = new AMessage;
    // Fills the table exactly: k0 to k3 inline, k4 to k63 in the overflow block.
    for (int i = 0; i < 64; ++i) msg->setInt32(("k" + std::to_string(i)).c_str(), i);
    ASSERT_EQ(msg->countEntries(), AMessage::kMaxNumItems);
    sp<RefBase> object = new Tracked(&alive);
    CaptureStderr();
    msg->setObject("one too many", object);
    msg->setString("two too many", "text");
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[AMessage] libstagefright/foundation/AMessage:173 CHECK(mNumItems < "
                       "kMaxNumItems) failed."),
              std::string::npos)
        << log;
    EXPECT_EQ(msg->countEntries(), 64u);
    // The one reference is the local `object`; a count of 2 would mean the refused item leaked
    // one.
    EXPECT_EQ(object->getStrongCount(), 1) << "no reference taken to a refused value";
    EXPECT_FALSE(msg->contains("one too many"));
    int32_t v = 0;
    EXPECT_TRUE(msg->findInt32("k63", &v));
    EXPECT_EQ(v, 63);
    msg->setInt32("k0", 100);
    EXPECT_TRUE(msg->findInt32("k0", &v));
    EXPECT_EQ(v, 100) << "replacing an existing name works on a full message";
}

TEST(AMessage, DupCopiesDeeplyButSharesObjects) {
    int alive = 0;
    sp<AMessage> nested = new AMessage(2, 0);
    nested->setInt32("inner", 5);
    sp<AMessage> msg = new AMessage(1, 9);
    msg->setString("s", "text");
    msg->setMessage("m", nested);
    sp<RefBase> object = new Tracked(&alive);
    msg->setObject("o", object);
    sp<AMessage> copy = msg->dup();
    EXPECT_EQ(copy->what(), 1u);
    EXPECT_EQ(copy->target(), 9);
    sp<AMessage> nestedCopy;
    ASSERT_TRUE(copy->findMessage("m", &nestedCopy));
    EXPECT_NE(nestedCopy.get(), nested.get());
    int32_t inner = 0;
    EXPECT_TRUE(nestedCopy->findInt32("inner", &inner));
    EXPECT_EQ(inner, 5);
    sp<RefBase> sharedObject;
    ASSERT_TRUE(copy->findObject("o", &sharedObject));
    EXPECT_EQ(sharedObject.get(), object.get());
    // Lets go of the original message itself, unlike msg->clear(), which only empties it. The
    // copy's string must then stand on its own.
    msg.clear();
    AString s;
    EXPECT_TRUE(copy->findString("s", &s));
    EXPECT_STREQ(s.c_str(), "text");
}

TEST(AMessage, DebugString) {
    sp<AMessage> msg = new AMessage(W("tick"), 3);
    msg->setInt32("count", 2);
    AString text = msg->debugString();
    EXPECT_STREQ(text.c_str(), "AMessage(what = 'tick', target = 3) = {\n  int32_t count = 2\n}");
    sp<AMessage> plain = new AMessage(1, 0);
    // A code of 1 prints as hex instead of letters, and a target of 0 is left out.
    EXPECT_STREQ(plain->debugString().c_str(), "AMessage(what = 0x00000001) = {\n}");
    CaptureStderr();
    plain->debugString(100);
    EXPECT_NE(GetCapturedStderr().find("AMessage:412 CHECK_LT"), std::string::npos);
}

TEST(AMessage, DebugStringDumpsSmallBuffersOnly) {
    struct Case {
        size_t size;
        bool dumped;
    };
    for (const Case& c : {Case{3, true}, Case{64, true}, Case{65, false}}) {
        SCOPED_TRACE(c.size);
        sp<ABuffer> buffer = new ABuffer(c.size);
        memset(buffer->data(), 'A', c.size);
        sp<AMessage> msg = new AMessage(1, 0);
        msg->setBuffer("b", buffer);
        // The std::string copies the text before the temporary AString dies at the end of this
        // statement.
        const std::string text = msg->debugString().c_str();
        // The dump follows the item's line, four spaces in from the message's indent.
        EXPECT_EQ(text.find("bytes)\n    00000000:  41 41 41 ") != std::string::npos, c.dumped)
            << text;
        // Row 0x30 starts at byte 48, so 64 bytes reach it, 3 do not, and 65 are not dumped at
        // all.
        EXPECT_EQ(text.find("00000030:") != std::string::npos, c.size == 64) << text;
    }
}
