// Base64 with the standard alphabet and '=' padding (RFC 4648), as plain functions.
// They hold no state; any thread may call them. There are no error results: callers
// give buffers of the stated sizes.
#pragma once

#include <cstddef>

extern const char base64_code[65];

// Writes the encoding of `length` bytes and a closing NUL into `output`, which must hold
// 4 * ceil(length / 3) + 1 characters. Returns the count of characters written (without
// the NUL).
int base64_enc(const char* input, char* output, int length);

// The value 0..63 of an alphabet character, -1 for any other.
int base64_index(char c);

// Decode whole groups of four characters (of the NUL-terminated `input`, or of its first
// `length` characters) into three bytes each; characters outside the alphabet count as
// 255, and in the last group a '=' as third character gives one byte, as fourth two
// bytes. A closing NUL is written; returns the count of bytes. `output` must hold
// 3 * (length / 4) + 1 bytes.
int base64_dec(const char* input, char* output);
int base64_dec2(const char* input, int length, char* output);

// As base64_dec2, but writes at most `capacity` bytes (NUL included) and stops early.
int base64_dec_bounded(const char* input, int length, char* output, size_t capacity);
