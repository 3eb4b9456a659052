/*
 * Converts text between UTF-8, UTF-16 and UTF-32 by passing one code point at a time from a
 * decoder to an encoder. A conversion into a caller's buffer takes two passes: the length function
 * checks and measures the whole source, and writing starts only when that count leaves room for a
 * terminator. The writing loops therefore test neither for errors nor for space, which holds only
 * while the source stays unchanged between the passes. The 16- and 32-bit string functions are
 * separate plain loops that do not check the encoding.
 */
#include "relay/foundation/unicode.h"

namespace mirado {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

bool isCodePoint(char32_t c) {
    return c <= 0x10FFFF && !isSurrogate(c);
}

// Decodes one strict UTF-8 sequence at src[i]; -1 when there is none.
int32_t decodeUtf8(const uint8_t* src, size_t len, size_t i, size_t* next) {
    if (i >= len) return -1;
    const uint8_t lead = src[i];
    size_t extra;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        *next = i + 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;  // a continuation byte or 0xF8..0xFF cannot start a sequence
    }
    // Compared by subtraction, which cannot wrap because i < len here. For the bytes 61 E2 82 with
    // i = 1, one byte follows the lead but extra is 2, so the sequence is refused before a read
    // past the end.
    if (extra > len - i - 1) return -1;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t b = src[i + k];
        if ((b & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six low bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = value << 6 | (b & 0x3F);
    }
    // minimum is the smallest value that needs this many bytes, so C0 AF, which yields 0x2F, falls
    // below 0x80 and is refused. What passes is at most 0x10FFFF and fits in int32_t, which leaves
    // negative results free for errors.
    if (value < minimum || !isCodePoint(value)) return -1;
    *next = i + extra + 1;
    return static_cast<int32_t>(value);
}

size_t utf8Bytes(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

char* encodeUtf8(char32_t c, char* out) {
    const size_t n = utf8Bytes(c);
    if (n == 1) {
        *out++ = static_cast<char>(c);
        return out;
    }
    static const uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills the bytes from last to first until c holds just the lead byte's bits: for 0xE9, out[1]
    // becomes 0xA9 and 3 is left, giving the lead 0xC3.
    for (size_t k = n - 1; k > 0; --k) {
        out[k] = static_cast<char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | c);
    return out + n;
}

// The code point of UTF-16 units at src[i], an unpaired surrogate read as U+FFFD.
char32_t decodeUtf16(const char16_t* src, size_t len, size_t* i) {
    const char16_t u = src[(*i)++];
    // The length is tested before the second unit is read. When no low surrogate follows, only the
    // high one has been consumed, so the next unit is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && *i < len && src[*i] >= 0xDC00 && src[*i] <= 0xDFFF) {
        const char16_t low = src[(*i)++];
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
    }
    return isSurrogate(u) ? kReplacement : u;
}

template <typename Unit>
size_t unitLength(const Unit* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

template <typename Unit>
size_t unitLength(const Unit* s, size_t maxlen) {
    size_t n = 0;
    while (n < maxlen && s[n] != 0) ++n;
    return n;
}

}  // namespace

size_t strlen16(const char16_t* s) {
    return unitLength(s);
}
size_t strnlen16(const char16_t* s, size_t maxlen) {
    return unitLength(s, maxlen);
}
size_t strlen32(const char32_t* s) {
    return unitLength(s);
}
size_t strnlen32(const char32_t* s, size_t maxlen) {
    return unitLength(s, maxlen);
}

int strcmp16(const char16_t* s1, const char16_t* s2) {
    while (*s1 != 0 && *s1 == *s2) ++s1, ++s2;
    // Orders by code unit, not by code point: a surrogate pair starting with 0xD83D sorts before
    // 0xFF5E although its code point is larger.
    return static_cast<int>(*s1) - static_cast<int>(*s2);
}

int strncmp16(const char16_t* s1, const char16_t* s2, size_t n) {
    for (; n > 0; --n, ++s1, ++s2) {
        if (*s1 != *s2) return static_cast<int>(*s1) - static_cast<int>(*s2);
        if (*s1 == 0) break;
    }
    return 0;
}

char16_t* strcpy16(char16_t* dst, const char16_t* src) {
    char16_t* out = dst;
    while ((*out++ = *src++) != 0) {
    }
    return dst;
}

// When src has n or more units before its zero, dst gets no terminator.
char16_t* strncpy16(char16_t* dst, const char16_t* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

int strzcmp16(const char16_t* s1, size_t n1, const char16_t* s2, size_t n2) {
    const size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        if (s1[i] != s2[i]) return static_cast<int>(s1[i]) - static_cast<int>(s2[i]);
    }
    return n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
}

ssize_t utf8_length(const char* src) {
    return utf8_to_utf32_length(src, unitLength(src));
}

int32_t utf32_from_utf8_at(const char* src, size_t srcLen, size_t index, size_t* nextIndex) {
    size_t next = 0;
    const int32_t c = decodeUtf8(reinterpret_cast<const uint8_t*>(src), srcLen, index, &next);
    // The local next lets nextIndex be null and keeps the caller's value untouched on failure.
    if (c >= 0 && nextIndex) *nextIndex = next;
    return c;
}

ssize_t utf8_to_utf32_length(const char* src, size_t srcLen) {
    ssize_t count = 0;
    for (size_t i = 0; i < srcLen; ++count) {
        if (utf32_from_utf8_at(src, srcLen, i, &i) < 0) return -1;
    }
    return count;
}

ssize_t utf8_to_utf32(const char* src, size_t srcLen, char32_t* dst, size_t dstLen) {
    // There is no room even for a terminator, so dst is not touched.
    if (dstLen == 0) return -1;
    const ssize_t need = utf8_to_utf32_length(src, srcLen);
    if (need < 0 || static_cast<size_t>(need) >= dstLen) {
        dst[0] = 0;
        return -1;
    }
    size_t out = 0;
    for (size_t i = 0; i < srcLen;) dst[out++] = utf32_from_utf8_at(src, srcLen, i, &i);
    dst[out] = 0;
    return static_cast<ssize_t>(out);
}

ssize_t utf8_to_utf16_length(const uint8_t* src, size_t srcLen) {
    ssize_t units = 0;
    for (size_t i = 0; i < srcLen;) {
        const int32_t c = decodeUtf8(src, srcLen, i, &i);
        if (c < 0) return -1;
        units += c >= 0x10000 ? 2 : 1;
    }
    return units;
}

ssize_t utf8_to_utf16(const uint8_t* src, size_t srcLen, char16_t* dst, size_t dstLen) {
    if (dstLen == 0) return -1;
    const ssize_t need = utf8_to_utf16_length(src, srcLen);
    if (need < 0 || static_cast<size_t>(need) >= dstLen) {
        dst[0] = 0;
        return -1;
    }
    size_t out = 0;
    for (size_t i = 0; i < srcLen;) {
        char32_t c = static_cast<char32_t>(decodeUtf8(src, srcLen, i, &i));
        if (c >= 0x10000) {
            // 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits
            // 0x200 give 0xDE00.
            c -= 0x10000;
            dst[out++] = static_cast<char16_t>(0xD800 + (c >> 10));
            dst[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            dst[out++] = static_cast<char16_t>(c);
        }
    }
    dst[out] = 0;
    return static_cast<ssize_t>(out);
}

// Has no error result, since an unpaired surrogate counts as the three bytes of U+FFFD. It must
// decode exactly as utf16_to_utf8() does, or the space check there would be wrong.
ssize_t utf16_to_utf8_length(const char16_t* src, size_t srcLen) {
    ssize_t bytes = 0;
    for (size_t i = 0; i < srcLen;) bytes += utf8Bytes(decodeUtf16(src, srcLen, &i));
    return bytes;
}

ssize_t utf16_to_utf8(const char16_t* src, size_t srcLen, char* dst, size_t dstLen) {
    if (dstLen == 0) return -1;
    if (static_cast<size_t>(utf16_to_utf8_length(src, srcLen)) >= dstLen) {
        dst[0] = '\0';
        return -1;
    }
    char* out = dst;
    for (size_t i = 0; i < srcLen;) out = encodeUtf8(decodeUtf16(src, srcLen, &i), out);
    *out = '\0';
    return out - dst;
}

ssize_t utf32_to_utf8_length(const char32_t* src, size_t srcLen) {
    ssize_t bytes = 0;
    for (size_t i = 0; i < srcLen; ++i) {
        if (!isCodePoint(src[i])) return -1;
        bytes += utf8Bytes(src[i]);
    }
    return bytes;
}

ssize_t utf32_to_utf8(const char32_t* src, size_t srcLen, char* dst, size_t dstLen) {
    if (dstLen == 0) return -1;
    const ssize_t need = utf32_to_utf8_length(src, srcLen);
    if (need < 0 || static_cast<size_t>(need) >= dstLen) {
        dst[0] = '\0';
        return -1;
    }
    char* out = dst;
    for (size_t i = 0; i < srcLen; ++i) out = encodeUtf8(src[i], out);
    *out = '\0';
    return out - dst;
}

}  // namespace mirado
