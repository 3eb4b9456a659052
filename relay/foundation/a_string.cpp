/*
 * Keeps text in a malloc block that is replaced or grown on demand, with one static empty text
 * standing in until the first write. Constructors, assignment and number formatting all end in
 * setTo or append, which rely on grow for room and on holdsText to spot a source inside the
 * string's own block. Throughout, mSize + 1 <= mAllocSize and mData[mSize] is NUL, so c_str()
 * needs no work. Range checks build their "a vs. b" text first and treat an empty one as success.
 */
#include "relay/foundation/a_string.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/foundation/mir_log.h"
#include "relay/foundation/string8.h"

namespace mirado {
namespace {

constexpr char kSource[] = "libstagefright/foundation/AString";
// The shared, read-only text of every string that was never written.
const char kEmptyString[] = "";

// Line numbers printed in failed-check texts. They are fixed values, so moving code in this file
// does not change the reports.
enum CheckLine {
    kLineFromSelf = 119,
    kLineGrow = 194,
    kLineFind = 244,
    kLineErase = 277,
    kLineInsert = 298,
};

bool checkLE(int line, const char* left, const char* right, unsigned long a, unsigned long b) {
    AString text = Compare_LE(a, b);
    if (text.empty()) return true;
    reportCompareFailed("", kSource, line, "LE", left, right, text);
    return false;
}

}  // namespace

AString::AString() : mData(const_cast<char*>(kEmptyString)), mSize(0), mAllocSize(1) {}

// Delegating to the default constructor first matters: setTo inspects and clears the existing
// storage, so the members must already be valid.
AString::AString(const char* s) : AString() {
    setTo(s);
}

AString::AString(const char* s, size_t size) : AString() {
    setTo(s, size);
}

AString::AString(const String8& from) : AString() {
    setTo(from.c_str(), from.size());
}

AString::AString(const AString& from) : AString() {
    setTo(from, 0, from.size());
}

AString::AString(const AString& from, size_t offset, size_t n) : AString() {
    setTo(from, offset, n);
}

AString::~AString() {
    clear();
}

AString& AString::operator=(const AString& from) {
    if (&from != this) setTo(from.mData, from.mSize);
    return *this;
}

// Multiplies by 31 per byte and wraps on overflow: "ab" gives 97 * 31 + 98 = 3105. The signed cast
// makes bytes above 0x7f count as negative whether or not plain char is signed.
size_t AString::hash() const {
    size_t x = 0;
    for (size_t i = 0; i < mSize; ++i) x = (x * 31) + static_cast<signed char>(mData[i]);
    return x;
}

// Compares by length and bytes, so text after an embedded NUL counts here, whereas compare() and
// the ordering operators stop at the first NUL.
bool AString::operator==(const AString& other) const {
    return mSize == other.mSize && !memcmp(mData, other.mData, mSize);
}

void AString::clear() {
    // The address, not the length, tells whether a block is owned; the static text must never
    // reach free().
    if (mData != kEmptyString) {
        free(mData);
        mData = const_cast<char*>(kEmptyString);
    }
    mSize = 0;
    mAllocSize = 1;
}

// Null is taken as empty text.
void AString::setTo(const char* s) {
    setTo(s, s ? strlen(s) : 0);
}

void AString::setTo(const char* s, size_t size) {
    if (holdsText(s)) {
        // A part of this very string: copied before the storage is freed.
        AString part(s, size);
        setTo(part.mData, part.mSize);
        return;
    }
    clear();
    append(s, size);
}

// Compares addresses as integers because ordering pointers into unrelated objects is not defined.
// The whole block counts, not just the text in use. The static empty text is excluded, as it is
// never freed or moved.
bool AString::holdsText(const char* s) const {
    const auto at = reinterpret_cast<uintptr_t>(s);
    const auto begin = reinterpret_cast<uintptr_t>(mData);
    return mData != kEmptyString && at >= begin && at < begin + mAllocSize;
}

void AString::setTo(const AString& from, size_t offset, size_t n) {
    if (&from == this) {
        reportCheckFailed("", kSource, kLineFromSelf, "&from != this");
        return;
    }
    // Clamping offset first keeps the subtraction below from wrapping: offset 10 on a 5-byte
    // string becomes 5, which leaves n at 0 and the result empty.
    if (offset > from.mSize) offset = from.mSize;
    if (n > from.mSize - offset) n = from.mSize - offset;
    setTo(from.mData + offset, n);
}

void AString::makeMutable() {
    if (mData == kEmptyString) {
        char* own = static_cast<char*>(malloc(1));
        if (!own) return;
        own[0] = '\0';
        mData = own;
        mAllocSize = 1;
    }
}

bool AString::grow(size_t n, int line) {
    makeMutable();
    // Still the static text means makeMutable got no memory.
    if (mData == kEmptyString) {
        reportCheckFailed("", kSource, line, "mData != NULL");
        return false;
    }
    if (mSize + n + 1 > mAllocSize) {
        // Rounds up to a multiple of 32. The first append of 5 bytes has mAllocSize 1, so (1 + 5 +
        // 31) & ~31 = 32. Since mAllocSize is at least mSize + 1, the result covers the text, the
        // new bytes and the NUL.
        const size_t newAlloc = (mAllocSize + n + 31) & ~size_t(31);
        // Kept apart from mData because a failed realloc leaves the old block valid, and the
        // string goes on using it.
        char* grown = static_cast<char*>(realloc(mData, newAlloc));
        if (!grown) {
            reportCheckFailed("", kSource, line, "mData != NULL");
            return false;
        }
        mData = grown;
        mAllocSize = newAlloc;
    }
    return true;
}

void AString::append(const char* s) {
    append(s, s ? strlen(s) : 0);
}

void AString::append(const char* s, size_t size) {
    if (size == 0) return;
    if (holdsText(s)) {
        // Growing may move the storage the text lies in: copy it first.
        AString part(s, size);
        append(part.mData, part.mSize);
        return;
    }
    if (!grow(size, kLineGrow)) return;
    memcpy(mData + mSize, s, size);
    mSize += size;
    mData[mSize] = '\0';
}

void AString::append(const AString& from) {
    append(from.c_str(), from.size());
}

void AString::append(const AString& from, size_t offset, size_t n) {
    if (offset > from.mSize) offset = from.mSize;
    if (n > from.mSize - offset) n = from.mSize - offset;
    append(from.mData + offset, n);
}

namespace {
template <typename T>
void appendNumber(AString* s, const char* format, T x) {
    char text[64];
    snprintf(text, sizeof text, format, x);
    s->append(text);
}
}  // namespace

void AString::append(int x) {
    appendNumber(this, "%d", x);
}
void AString::append(unsigned x) {
    appendNumber(this, "%u", x);
}
void AString::append(long x) {
    appendNumber(this, "%ld", x);
}
void AString::append(unsigned long x) {
    appendNumber(this, "%lu", x);
}
void AString::append(long long x) {
    appendNumber(this, "%lld", x);
}
void AString::append(unsigned long long x) {
    appendNumber(this, "%llu", x);
}
void AString::append(float x) {
    appendNumber(this, "%f", static_cast<double>(x));
}
void AString::append(double x) {
    appendNumber(this, "%f", x);
}
void AString::append(void* x) {
    appendNumber(this, "%p", x);
}

void AString::insert(const AString& from, size_t insertionPos) {
    AString copy(from);  // `from` may be this very string
    insert(copy.c_str(), copy.size(), insertionPos);
}

void AString::insert(const char* from, size_t size, size_t insertionPos) {
    // Checked ahead of the size, so a bad position is reported even when nothing is to be
    // inserted. A position equal to mSize is allowed and appends.
    if (!checkLE(kLineInsert, "insertionPos", "mSize", insertionPos, mSize)) return;
    if (size == 0) return;
    if (mData != nullptr && from >= mData && from <= mData + mSize) {
        // Text of this string would move with the opening made for it, or go with
        // the old storage when it grows: insert from a copy.
        AString copy(from, size);
        insert(copy.c_str(), copy.size(), insertionPos);
        return;
    }
    if (!grow(size, kLineInsert)) return;
    // The extra byte carries the NUL along. Inserting "xy" at 1 in "abc" moves "bc" and its NUL to
    // index 3, giving "axybc". The addresses are taken after grow, which may move the block.
    memmove(mData + insertionPos + size, mData + insertionPos, mSize - insertionPos + 1);
    memcpy(mData + insertionPos, from, size);
    mSize += size;
}

ssize_t AString::find(const char* substring, size_t start) const {
    if (!checkLE(kLineFind, "start", "size()", start, size())) return -1;
    // The index returned counts from the beginning of the string, not from `start`. The search
    // ends at the first NUL.
    const char* match = strstr(mData + start, substring);
    return match ? match - mData : -1;
}

void AString::erase(size_t start, size_t n) {
    if (start >= mSize) {
        reportCompareFailed("", kSource, kLineErase, "LT", "start", "mSize",
                            Compare_LT(start, mSize));
        return;
    }
    // Comparing n with the remainder avoids a wrapping start + n; erase(2, 4) on "hello" reports
    // "4 vs. 3".
    if (!checkLE(kLineErase + 1, "start + n", "mSize", n, mSize - start)) return;
    makeMutable();
    memmove(mData + start, mData + start + n, mSize - start - n + 1);
    mSize -= n;
}

void AString::trim() {
    if (mSize == 0) return;
    makeMutable();
    size_t i = 0;
    while (i < mSize && isspace(static_cast<unsigned char>(mData[i]))) ++i;
    size_t j = mSize;
    while (j > i && isspace(static_cast<unsigned char>(mData[j - 1]))) --j;
    // The NUL is not moved along, so it is written below. For blank text i reaches mSize and j
    // stops there, leaving length 0.
    memmove(mData, &mData[i], j - i);
    mSize = j - i;
    mData[mSize] = '\0';
}

void AString::tolower() {
    if (mSize == 0) return;
    makeMutable();
    for (size_t i = 0; i < mSize; ++i) {
        mData[i] = static_cast<char>(::tolower(static_cast<unsigned char>(mData[i])));
    }
}

int AString::compare(const AString& other) const {
    return strcmp(mData, other.mData);
}

int AString::compareIgnoreCase(const AString& other) const {
    return strcasecmp(mData, other.mData);
}

bool AString::startsWith(const char* prefix) const {
    return !strncmp(mData, prefix, strlen(prefix));
}

bool AString::endsWith(const char* suffix) const {
    size_t suffixLen = strlen(suffix);
    // Without this the pointer below would land before the text.
    if (mSize < suffixLen) return false;
    return !strcmp(mData + mSize - suffixLen, suffix);
}

bool AString::startsWithIgnoreCase(const char* prefix) const {
    return !strncasecmp(mData, prefix, strlen(prefix));
}

bool AString::endsWithIgnoreCase(const char* suffix) const {
    size_t suffixLen = strlen(suffix);
    if (mSize < suffixLen) return false;
    return !strcasecmp(mData + mSize - suffixLen, suffix);
}

AString StringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    AString result;
    if (n >= 0 && text) result.setTo(text, static_cast<size_t>(n));
    free(text);
    return result;
}

namespace {
AString versus(unsigned long a, const char* right) {
    AString text;
    text.append(a);
    text.append(" vs. ");
    text.append(right);
    return text;
}
AString versus(unsigned long a, unsigned long b) {
    char right[32];
    snprintf(right, sizeof right, "%lu", b);
    return versus(a, right);
}
}  // namespace

AString Compare_LE(unsigned long a, unsigned long b) {
    return a <= b ? AString() : versus(a, b);
}
AString Compare_LT(unsigned long a, unsigned long b) {
    return a < b ? AString() : versus(a, b);
}
AString Compare_EQ(unsigned long a, unsigned long b) {
    return a == b ? AString() : versus(a, b);
}
AString Compare_GE(unsigned long a, unsigned b) {
    if (a >= b) return AString();
    char right[32];
    snprintf(right, sizeof right, "%u", b);
    return versus(a, right);
}

// Builds no AString, so grow can use it when memory has run out. Callers return by themselves
// afterwards.
void reportCheckFailed(const char* tag, const char* source, int line, const char* condition) {
    __mir_log_assert(condition, tag, "%s:%d CHECK(%s) failed.", source, line, condition);
}

void reportCompareFailed(const char* tag, const char* source, int line, const char* op,
                         const char* left, const char* right, const AString& values) {
    // For erase(5, 1) on "hello" the condition is "start LT mSize" and the line printed ends in
    // "AString:277 CHECK_LT( start,mSize) failed: 5 vs. 5".
    AString condition = StringPrintf("%s %s %s", left, op, right);
    __mir_log_assert(condition.c_str(), tag, "%s:%d CHECK_%s( %s,%s) failed: %s", source, line, op,
                     left, right, values.c_str());
}

}  // namespace mirado
