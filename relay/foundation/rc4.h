// RC4 (key schedule and keystream generator) as plain functions, and RC4 followed by
// Base64 for short credentials. They hold no global state; a rc4_state belongs to one
// caller.
//
// rc4_crypt and the combined forms restart the state's indices at 0 but keep its
// permutation, so only a call that directly follows rc4_init gives the standard RC4
// keystream: callers run rc4_init with their key before every message.
#pragma once

#include <cstdint>

struct rc4_state {
    uint8_t perm[256];
    uint8_t index1;
    uint8_t index2;
};

// The largest input of rc4_base64_encrypt (its work buffer).
constexpr int kRc4Base64MaxInput = 1024;

// REQUIRES: keyLength >= 1.
void rc4_init(rc4_state* state, const char* key, int keyLength);

// XORs `length` bytes with the keystream; input and output may be the same buffer. A
// length of 0 or less changes nothing but the indices.
void rc4_crypt(rc4_state* state, const uint8_t* input, uint8_t* output, int length);

// RC4 over `length` input bytes, then their Base64 encoding with a closing NUL into
// `output` (4 * ceil(length / 3) + 1 bytes). More than kRc4Base64MaxInput bytes are
// refused: the failure is logged and `output` becomes the empty text.
void rc4_base64_encrypt(rc4_state* state, const uint8_t* input, uint8_t* output, int length);

// Base64-decodes the NUL-terminated `input` (at most kRc4Base64MaxInput - 1 bytes are
// kept), takes the bytes up to the first zero and deciphers them into `output`, which
// must hold that many bytes. Returns the count of bytes written.
int base64_rc4_decrypt(rc4_state* state, const uint8_t* input, uint8_t* output);

void swap_bytes(uint8_t* a, uint8_t* b);
