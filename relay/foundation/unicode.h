// Lengths, comparisons and conversions of 16- and 32-bit texts and the UTF-8, UTF-16 and
// UTF-32 encodings, for String8 and String16. Pure functions on the caller's buffers;
// any thread may call them.
//
// What counts as broken input, and what each family does with it:
// - UTF-8 is read strictly: a stray continuation byte, a sequence cut short, an overlong
//   form, a surrogate (U+D800..U+DFFF) or a value above U+10FFFF is an error. The length
//   functions then return -1 and the converters write nothing (an empty, terminated text).
// - UTF-16 with an unpaired surrogate converts it to U+FFFD, so a text taken from
//   elsewhere always comes out as valid UTF-8.
// - UTF-32 with a surrogate or a value above U+10FFFF is an error, as for UTF-8.
// Lengths count code units of the output and leave out its terminator; every converter
// writes a terminator and never more than dstLen units including it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mirado {

// 16- and 32-bit counterparts of the C string functions. strncpy16 pads with zeros as
// strncpy does; strzcmp16 compares two texts of stated lengths (zeros included).
size_t strlen16(const char16_t* s);
size_t strnlen16(const char16_t* s, size_t maxlen);
int strcmp16(const char16_t* s1, const char16_t* s2);
int strncmp16(const char16_t* s1, const char16_t* s2, size_t n);
char16_t* strcpy16(char16_t* dst, const char16_t* src);
char16_t* strncpy16(char16_t* dst, const char16_t* src, size_t n);
int strzcmp16(const char16_t* s1, size_t n1, const char16_t* s2, size_t n2);
size_t strlen32(const char32_t* s);
size_t strnlen32(const char32_t* s, size_t maxlen);

// Code points in a NUL-terminated UTF-8 text, or -1 when it is broken.
ssize_t utf8_length(const char* src);

// UTF-8 to UTF-16: units needed (-1 when broken), and the conversion itself, which
// returns the units written before the terminator (-1 when broken or dst too small).
ssize_t utf8_to_utf16_length(const uint8_t* src, size_t srcLen);
ssize_t utf8_to_utf16(const uint8_t* src, size_t srcLen, char16_t* dst, size_t dstLen);

// UTF-8 to UTF-32, the same way.
ssize_t utf8_to_utf32_length(const char* src, size_t srcLen);
ssize_t utf8_to_utf32(const char* src, size_t srcLen, char32_t* dst, size_t dstLen);

// UTF-16 to UTF-8: bytes needed, and the conversion (unpaired surrogates become U+FFFD).
// The conversion returns the bytes written before the terminator, -1 when dst is too
// small.
ssize_t utf16_to_utf8_length(const char16_t* src, size_t srcLen);
ssize_t utf16_to_utf8(const char16_t* src, size_t srcLen, char* dst, size_t dstLen);

// UTF-32 to UTF-8: bytes needed (-1 when a value is no code point), and the conversion.
ssize_t utf32_to_utf8_length(const char32_t* src, size_t srcLen);
ssize_t utf32_to_utf8(const char32_t* src, size_t srcLen, char* dst, size_t dstLen);

// The code point whose UTF-8 form starts at byte `index` of src, or -1 when none does
// there (index at or past the end, or a broken sequence). *nextIndex, when given,
// receives the index of the next sequence on success.
int32_t utf32_from_utf8_at(const char* src, size_t srcLen, size_t index, size_t* nextIndex);

}  // namespace mirado
