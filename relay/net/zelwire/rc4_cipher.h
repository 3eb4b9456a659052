// RC4 stream cipher for the P2P network's enciphered records. A value type
// holding one key stream: construct it from the key, then apply it to the
// bytes in order. Each record of the location-server protocol restarts the
// key stream, so callers make a fresh Rc4Cipher per record.
//
// No shared state: any thread may use its own instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirado {

class Rc4Cipher {
  public:
    // An empty key is treated as the single byte 0 (RC4 needs at least one).
    explicit Rc4Cipher(std::string_view key);

    // XORs len bytes at data with the next len bytes of the key stream.
    void apply(uint8_t* data, size_t len);

  private:
    uint8_t box_[256];
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

}  // namespace mirado
