/*
 * Mixes the key into a 256-byte permutation, then XORs data with bytes drawn from it. The
 * permutation and both indexes carry over between calls, so data may be given in pieces.
 */
#include "relay/net/zelwire/rc4_cipher.h"

#include <utility>

namespace mirado {

Rc4Cipher::Rc4Cipher(std::string_view key) {
    static const char kZero = 0;
    if (key.empty()) key = std::string_view(&kZero, 1);
    for (int n = 0; n < 256; ++n) box_[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // The casts wrap at 256, which keeps j inside box_.
        j = static_cast<uint8_t>(j + box_[n] + static_cast<uint8_t>(key[n % key.size()]));
        std::swap(box_[n], box_[j]);
    }
}

void Rc4Cipher::apply(uint8_t* data, size_t len) {
    for (size_t n = 0; n < len; ++n) {
        i_ = static_cast<uint8_t>(i_ + 1);
        j_ = static_cast<uint8_t>(j_ + box_[i_]);
        std::swap(box_[i_], box_[j_]);
        data[n] ^= box_[static_cast<uint8_t>(box_[i_] + box_[j_])];
    }
}

}  // namespace mirado
