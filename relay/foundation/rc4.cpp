/*
 * Implements RC4 on a caller-owned state and combines it with Base64. rc4_init mixes the key into
 * a permutation of 0 to 255, and rc4_crypt keeps shuffling that permutation as it draws one
 * keystream byte per input byte. Because XOR is its own inverse, the same function enciphers and
 * deciphers, provided the key schedule is run again in between.
 */
#include "relay/foundation/rc4.h"

#include <cstring>

#include "relay/foundation/base64.h"
#include "relay/foundation/mir_log.h"

// Both pointers may name the same byte, which happens when the two indices meet; the temporary
// keeps its value intact.
void swap_bytes(uint8_t* a, uint8_t* b) {
    uint8_t t = *a;
    *a = *b;
    *b = t;
}

void rc4_init(rc4_state* state, const char* key, int keyLength) {
    for (int n = 0; n < 256; ++n) state->perm[n] = static_cast<uint8_t>(n);
    state->index1 = 0;
    state->index2 = 0;
    // Without a key the permutation stays in ascending order, and the modulo by keyLength below is
    // never reached with 0.
    if (keyLength < 1) return;
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // The cast makes key bytes above 127 count the same whether char is signed or not.
        j = static_cast<uint8_t>(j + state->perm[n] + static_cast<uint8_t>(key[n % keyLength]));
        swap_bytes(&state->perm[n], &state->perm[j]);
    }
}

void rc4_crypt(rc4_state* state, const uint8_t* input, uint8_t* output, int length) {
    state->index1 = 0;
    state->index2 = 0;
    for (int k = 0; k < length; ++k) {
        state->index1 = static_cast<uint8_t>(state->index1 + 1);
        state->index2 = static_cast<uint8_t>(state->index2 + state->perm[state->index1]);
        swap_bytes(&state->perm[state->index1], &state->perm[state->index2]);
        // Has to follow the swap: the sum would be the same before it, but perm[pick] must come
        // from the swapped table.
        uint8_t pick =
            static_cast<uint8_t>(state->perm[state->index1] + state->perm[state->index2]);
        output[k] = input[k] ^ state->perm[pick];
    }
}

void rc4_base64_encrypt(rc4_state* state, const uint8_t* input, uint8_t* output, int length) {
    if (length > kRc4Base64MaxInput) {
        __mir_log_print(MIR_LOG_ERROR, "rc4", "rc4_base64_encrypt: input of %d bytes refused",
                        length);
        output[0] = '\0';
        return;
    }
    uint8_t work[kRc4Base64MaxInput] = {};
    rc4_crypt(state, input, work, length);
    // The length is passed along because the ciphertext may contain zero bytes.
    base64_enc(reinterpret_cast<const char*>(work), reinterpret_cast<char*>(output),
               length > 0 ? length : 0);
}

int base64_rc4_decrypt(rc4_state* state, const uint8_t* input, uint8_t* output) {
    char work[kRc4Base64MaxInput] = {};
    const char* text = reinterpret_cast<const char*>(input);
    base64_dec_bounded(text, static_cast<int>(strlen(text)), work, sizeof work);
    const int length = static_cast<int>(strlen(work));
    rc4_crypt(state, reinterpret_cast<const uint8_t*>(work), output, length);
    return length;
}
