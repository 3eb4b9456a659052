/*
 * Keeps UTF-16 text in a SharedBuffer payload that ends in a zero unit. Copies share the block by
 * count, and changes in place go through editResize or edit, which provide a private block first.
 * mString is not null even for an empty string, which has a block holding just the zero. The
 * length is worked out from the block's byte size, so a block must be exactly length + 1 units
 * long.
 */
#include "relay/foundation/string16.h"

#include <cstring>

#include "relay/foundation/mir_log.h"
#include "relay/foundation/shared_buffer.h"
#include "relay/foundation/string8.h"
#include "relay/foundation/unicode.h"

namespace mirado {
namespace {

// The buffer every empty String16 shares; never released, like String8's.
char16_t* emptyString16() {
    // The static keeps the first reference, so the count is at least 2 whenever a string holds
    // this block. It cannot fall to 0, and an edit of an empty string copies instead of writing
    // into the shared block.
    static SharedBuffer* const buffer = [] {
        SharedBuffer* sb = SharedBuffer::alloc(sizeof(char16_t));
        static_cast<char16_t*>(sb->data())[0] = 0;
        return sb;
    }();
    buffer->acquire();
    return static_cast<char16_t*>(buffer->data());
}

// The caller fills the units; a length of 3 gives a payload of 8 bytes, terminator included.
char16_t* allocUnits(size_t length) {
    SharedBuffer* buf = SharedBuffer::alloc((length + 1) * sizeof(char16_t));
    if (!buf) return nullptr;
    char16_t* units = static_cast<char16_t*>(buf->data());
    units[length] = 0;
    return units;
}

char16_t* copyUnits(const char16_t* units, size_t length) {
    if (length == 0) return emptyString16();
    char16_t* copy = allocUnits(length);
    if (!MIR_CHECK(copy, "", "Unable to allocate shared buffer")) return emptyString16();
    memcpy(copy, units, length * sizeof(char16_t));
    return copy;
}

char16_t* fromUtf8(const char* utf8, size_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8);
    const ssize_t units = utf8 ? utf8_to_utf16_length(bytes, length) : 0;
    // Null input and a converted length of zero or less both give the empty string.
    if (units <= 0) return emptyString16();
    char16_t* out = allocUnits(static_cast<size_t>(units));
    if (!MIR_CHECK(out, "", "Unable to allocate shared buffer")) return emptyString16();
    utf8_to_utf16(bytes, length, out, static_cast<size_t>(units) + 1);
    return out;
}

void releaseUnits(const char16_t* units) {
    SharedBuffer::bufferFromData(units)->release();
}

}  // namespace

String16::String16() : mString(emptyString16()) {}

String16::String16(const String16& other) : mString(other.mString) {
    SharedBuffer::bufferFromData(mString)->acquire();
}

String16::String16(const char16_t* units)
    : mString(copyUnits(units, units ? strlen16(units) : 0)) {}

String16::String16(const char16_t* units, size_t length)
    : mString(copyUnits(units, units ? length : 0)) {}

String16::String16(const String8& utf8) : mString(fromUtf8(utf8.c_str(), utf8.size())) {}

String16::String16(const char* utf8) : mString(fromUtf8(utf8, utf8 ? strlen(utf8) : 0)) {}

String16::String16(const char* utf8, size_t length) : mString(fromUtf8(utf8, length)) {}

String16::~String16() {
    releaseUnits(mString);
}

String16& String16::operator=(const String16& other) {
    setTo(other);
    return *this;
}

size_t String16::size() const {
    // A payload of 8 bytes is 4 units, and without the terminator 3.
    return SharedBuffer::sizeFromData(mString) / sizeof(char16_t) - 1;
}

// Units up to the shorter length are kept, and those added by growth are left for the caller to
// fill. On failure mString still points at the old block; on success, pointers taken from it
// earlier may dangle.
char16_t* String16::editResize(size_t length) {
    SharedBuffer* buf =
        SharedBuffer::bufferFromData(mString)->editResize((length + 1) * sizeof(char16_t));
    if (!buf) return nullptr;
    char16_t* units = static_cast<char16_t*>(buf->data());
    units[length] = 0;
    mString = units;
    return units;
}

status_t String16::setTo(const String16& other) {
    // Acquired before the release, or assigning a string to itself could free its own block.
    SharedBuffer::bufferFromData(other.mString)->acquire();
    releaseUnits(mString);
    mString = other.mString;
    return OK;
}

status_t String16::setTo(const char16_t* units) {
    return setTo(units, units ? strlen16(units) : 0);
}

status_t String16::setTo(const char16_t* units, size_t length) {
    char16_t* copy = length == 0 ? emptyString16() : allocUnits(length);
    if (!copy) {
        // Unlike insert, a setTo that runs out of memory loses the old text and leaves an empty
        // string.
        releaseUnits(mString);
        mString = emptyString16();
        return ERR_NO_MEMORY;
    }
    // memmove: the units may be this string's own.
    if (length) memmove(copy, units, length * sizeof(char16_t));
    // Released after the copy, because units may point into this block.
    releaseUnits(mString);
    mString = copy;
    return OK;
}

status_t String16::append(const String16& other) {
    // Shares the other string's block instead of copying its units.
    if (isEmpty()) return setTo(other);
    return insert(size(), other.mString, other.size());
}

status_t String16::append(const char16_t* units, size_t length) {
    return insert(size(), units, length);
}

status_t String16::insert(size_t pos, const char16_t* units) {
    return insert(pos, units, units ? strlen16(units) : 0);
}

status_t String16::insert(size_t pos, const char16_t* units, size_t length) {
    if (length == 0) return OK;
    const size_t old = size();
    if (pos > old) pos = old;
    // Hold the old buffer, so the resize copies instead of moving it: the units may be
    // this string's own, and the tail is read from the old copy.
    const SharedBuffer* before = SharedBuffer::bufferFromData(mString);
    before->acquire();
    const char16_t* oldUnits = mString;
    char16_t* out = editResize(old + length);
    status_t result = ERR_NO_MEMORY;
    if (out) {
        // Inserting XY at 1 into abcd: the resize copies abcd into a block for 6 units, the tail
        // bcd goes to 3 and XY to 1, giving aXYbcd.
        memcpy(out + pos + length, oldUnits + pos, (old - pos) * sizeof(char16_t));
        memcpy(out + pos, units, length * sizeof(char16_t));
        result = OK;
    }
    before->release();
    return result;
}

ssize_t String16::findFirst(char16_t c) const {
    for (size_t i = 0, n = size(); i < n; ++i) {
        if (mString[i] == c) return static_cast<ssize_t>(i);
    }
    return -1;
}

ssize_t String16::findLast(char16_t c) const {
    // i runs one ahead of the index, so the unsigned counter can stop at 0 without wrapping.
    for (size_t i = size(); i > 0; --i) {
        if (mString[i - 1] == c) return static_cast<ssize_t>(i - 1);
    }
    return -1;
}

bool String16::startsWith(const String16& prefix) const {
    return prefix.size() <= size() &&
           memcmp(mString, prefix.mString, prefix.size() * sizeof(char16_t)) == 0;
}

bool String16::startsWith(const char16_t* prefix) const {
    const size_t n = strlen16(prefix);
    return n <= size() && memcmp(mString, prefix, n * sizeof(char16_t)) == 0;
}

status_t String16::makeLower() {
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        if (mString[i] >= u'A' && mString[i] <= u'Z') {
            // The private block is taken at the first capital, so a string with no A to Z keeps
            // sharing its block; the inner loop goes on from that unit.
            char16_t* out = editResize(n);
            if (!out) return ERR_NO_MEMORY;
            for (; i < n; ++i) {
                if (out[i] >= u'A' && out[i] <= u'Z') out[i] = out[i] + (u'a' - u'A');
            }
            break;
        }
    }
    return OK;
}

status_t String16::replaceAll(char16_t replaceThis, char16_t withThis) {
    const ssize_t first = findFirst(replaceThis);
    if (first < 0) return OK;
    const size_t n = size();
    char16_t* out = editResize(n);
    if (!out) return ERR_NO_MEMORY;
    for (size_t i = static_cast<size_t>(first); i < n; ++i) {
        if (out[i] == replaceThis) out[i] = withThis;
    }
    return OK;
}

status_t String16::remove(size_t length, size_t begin) {
    const size_t n = size();
    if (begin >= n || length == 0) return OK;
    // Clamped by subtraction, since begin + length could wrap round.
    if (length > n - begin) length = n - begin;
    if (length == n) {
        releaseUnits(mString);
        mString = emptyString16();
        return OK;
    }
    SharedBuffer* buf = SharedBuffer::bufferFromData(mString)->edit();
    if (!buf) return ERR_NO_MEMORY;
    char16_t* units = static_cast<char16_t*>(buf->data());
    // Removing 2 units at 1 from abcdef moves the 3 units def to 1; editResize(4) then shortens
    // the block and ends adef with a zero.
    memmove(units + begin, units + begin + length, (n - begin - length) * sizeof(char16_t));
    // edit may have released the old block, so mString has to follow before editResize reads it.
    mString = units;
    return editResize(n - length) ? OK : ERR_NO_MEMORY;
}

int String16::compare(const String16& other) const {
    return strzcmp16(mString, size(), other.mString, other.size());
}

}  // namespace mirado
