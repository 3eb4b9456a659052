/*
 * Implements the byte-level part of String8 on a counted SharedBuffer whose data is the text plus
 * one NUL. Constructors and setTo either take a reference to an existing buffer or fill a new one.
 * The length is not stored apart but read from the buffer size, so a finished edit must leave the
 * buffer exactly one byte larger than the text. Edits go through edit or editResize, which may
 * hand back a different buffer, so mString is replaced only once they succeed. Formatting builds
 * on append.
 */
#include "relay/foundation/string8.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "relay/foundation/mir_log.h"
#include "relay/foundation/shared_buffer.h"

namespace mirado {
namespace {

// The buffer every empty string shares. Made on first use and never released, so a
// string destroyed during process exit still finds it.
SharedBuffer* emptyStringBuffer() {
    // The reference that comes with alloc stays with this static, so strings releasing the shared
    // buffer cannot bring its count to zero.
    static SharedBuffer* const buffer = [] {
        SharedBuffer* sb = SharedBuffer::alloc(1);
        static_cast<char*>(sb->data())[0] = '\0';
        return sb;
    }();
    return buffer;
}

char* emptyString() {
    SharedBuffer* sb = emptyStringBuffer();
    sb->acquire();
    return static_cast<char*>(sb->data());
}

char* allocFromText(const char* text, size_t length) {
    if (length == 0) return emptyString();
    SharedBuffer* buf = SharedBuffer::alloc(length + 1);
    if (!MIR_CHECK(buf, "", "Unable to allocate shared buffer")) return emptyString();
    char* chars = static_cast<char*>(buf->data());
    memcpy(chars, text, length);
    chars[length] = '\0';
    return chars;
}

void releaseChars(const char* chars) {
    SharedBuffer::bufferFromData(chars)->release();
}

}  // namespace

String8::String8() : mString(emptyString()) {}

String8::String8(const String8& other) : mString(other.mString) {
    SharedBuffer::bufferFromData(mString)->acquire();
}

String8::String8(const char* text) : mString(allocFromText(text, text ? strlen(text) : 0)) {}

// strnlen makes length an upper bound here: ("ab", 5) gives "ab". setTo(text, length) has no such
// stop and copies exactly length bytes, so its caller must supply that many.
String8::String8(const char* text, size_t length)
    : mString(allocFromText(text, text ? strnlen(text, length) : 0)) {}

String8::~String8() {
    releaseChars(mString);
}

String8& String8::operator=(const String8& other) {
    setTo(other);
    return *this;
}

String8& String8::operator=(const char* text) {
    setTo(text);
    return *this;
}

String8 String8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String8 result = formatV(fmt, args);
    va_end(args);
    return result;
}

String8 String8::formatV(const char* fmt, va_list args) {
    String8 result;
    result.appendFormatV(fmt, args);
    return result;
}

// The text "abc" sits in a buffer of 4 bytes, so this returns 3. NUL bytes inside the text count,
// and after lockBuffer(n) the result is n until the buffer is unlocked.
size_t String8::size() const {
    return SharedBuffer::sizeFromData(mString) - 1;
}

void String8::clear() {
    releaseChars(mString);
    mString = emptyString();
}

status_t String8::setTo(const String8& other) {
    // Taken before the release: if other is this same string and its only holder, the count would
    // otherwise reach zero and free the text.
    SharedBuffer::bufferFromData(other.mString)->acquire();
    releaseChars(mString);
    mString = other.mString;
    return OK;
}

status_t String8::setTo(const char* text) {
    return setTo(text, text ? strlen(text) : 0);
}

status_t String8::setTo(const char* text, size_t length) {
    if (length == 0) {
        clear();
        return OK;
    }
    SharedBuffer* buf = SharedBuffer::alloc(length + 1);
    if (!buf) {
        clear();
        return ERR_NO_MEMORY;
    }
    char* chars = static_cast<char*>(buf->data());
    memcpy(chars, text, length);
    chars[length] = '\0';
    // Released after the copy, so text may point into this string's own buffer.
    releaseChars(mString);
    mString = chars;
    return OK;
}

status_t String8::append(const String8& other) {
    if (other.size() == 0) return OK;
    if (size() == 0) return setTo(other);
    return real_append(other.c_str(), other.size());
}

status_t String8::append(const char* text) {
    return append(text, text ? strlen(text) : 0);
}

status_t String8::append(const char* text, size_t length) {
    if (length == 0) return OK;
    if (size() == 0) return setTo(text, length);
    return real_append(text, length);
}

status_t String8::real_append(const char* other, size_t otherLength) {
    const size_t myLength = size();
    const SharedBuffer* old = SharedBuffer::bufferFromData(mString);
    // Text taken from this very string: hold the old buffer, so that the resize copies
    // it instead of moving it, until the text has been read.
    const auto at = reinterpret_cast<uintptr_t>(other);
    const auto begin = reinterpret_cast<uintptr_t>(mString);
    // Compared as integers, since the order of pointers into different objects is unspecified.
    // Appending a string's own text from offset 10 makes at equal begin + 10, inside the range, so
    // the extra hold is taken.
    const bool ownText = at >= begin && at <= begin + myLength;
    if (ownText) old->acquire();
    SharedBuffer* buf = old->editResize(myLength + otherLength + 1);
    if (buf) {
        char* chars = static_cast<char*>(buf->data());
        memcpy(chars + myLength, other, otherLength);
        chars[myLength + otherLength] = '\0';
        mString = chars;
    }
    if (ownText) old->release();
    return buf ? OK : ERR_NO_MEMORY;
}

status_t String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    status_t result = appendFormatV(fmt, args);
    va_end(args);
    return result;
}

status_t String8::appendFormatV(const char* fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    // vsnprintf uses up its va_list, so the measuring pass gets a copy and args stays fresh for
    // the real one. The count leaves out the NUL, hence n + 1 below.
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n <= 0) return OK;
    // Formatted apart first: the arguments may point into this string's own buffer,
    // which growing it may move.
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!text) return ERR_NO_MEMORY;
    vsnprintf(text, static_cast<size_t>(n) + 1, fmt, args);
    status_t result = append(text, static_cast<size_t>(n));
    free(text);
    return result;
}

char* String8::lockBuffer(size_t size) {
    SharedBuffer* buf = SharedBuffer::bufferFromData(mString)->editResize(size + 1);
    if (!buf) return nullptr;
    char* chars = static_cast<char*>(buf->data());
    mString = chars;
    return chars;
}

void String8::unlockBuffer() {
    unlockBuffer(strlen(mString));
}

status_t String8::unlockBuffer(size_t size) {
    // Resizes the buffer to fit the text so that size() agrees: after lockBuffer(10),
    // unlockBuffer(3) leaves 4 bytes.
    SharedBuffer* buf = SharedBuffer::bufferFromData(mString)->editResize(size + 1);
    if (!buf) return ERR_NO_MEMORY;
    char* chars = static_cast<char*>(buf->data());
    chars[size] = '\0';
    mString = chars;
    return OK;
}

ssize_t String8::find(const char* other, size_t start) const {
    // A start equal to size() is allowed and searches from the closing NUL; removeAll relies on
    // this after a match at the very end.
    if (start > size()) return -1;
    const char* hit = strstr(mString + start, other);
    return hit ? hit - mString : -1;
}

void String8::changeCase(size_t start, size_t numChars, int (*convert)(int)) {
    const size_t length = size();
    if (start >= length) return;
    // Cut by subtraction, as start + numChars could overflow: for "abc", start 1 and numChars 10
    // become 2.
    if (numChars > length - start) numChars = length - start;
    SharedBuffer* buf = SharedBuffer::bufferFromData(mString)->edit();
    if (!buf) return;
    char* chars = static_cast<char*>(buf->data());
    for (size_t i = start; i < start + numChars; ++i) {
        unsigned char c = static_cast<unsigned char>(chars[i]);
        // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and stay as they are. The
        // unsigned value keeps the argument in the range tolower and toupper accept.
        if (c < 0x80) chars[i] = static_cast<char>(convert(c));
    }
    mString = chars;
}

void String8::toLower() {
    toLower(0, size());
}
void String8::toLower(size_t start, size_t numChars) {
    changeCase(start, numChars, tolower);
}
void String8::toUpper() {
    toUpper(0, size());
}
void String8::toUpper(size_t start, size_t numChars) {
    changeCase(start, numChars, toupper);
}

}  // namespace mirado
