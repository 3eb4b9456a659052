/*
 * Enciphers the identifier into a buffer of equal length and encodes that buffer as text, keeping
 * no state between calls.
 */
#include "relay/app/device_password.h"

#include <cstdint>
#include <vector>

#include "relay/foundation/base64.h"
#include "relay/foundation/rc4.h"

std::string deriveDevicePassword(std::string_view uid, std::string_view sn) {
    if (uid.empty() || sn.empty()) return {};
    rc4_state state;
    rc4_init(&state, sn.data(), static_cast<int>(sn.size()));
    std::vector<uint8_t> enciphered(uid.size());
    rc4_crypt(&state, reinterpret_cast<const uint8_t*>(uid.data()), enciphered.data(),
              static_cast<int>(uid.size()));
    // One byte more than the Base64 text: 9 identifier bytes give 4 * 3 + 1 = 13, and the resize
    // keeps the 12 characters written.
    std::string password(4 * ((uid.size() + 2) / 3) + 1, '\0');
    const int written = base64_enc(reinterpret_cast<const char*>(enciphered.data()),
                                   password.data(), static_cast<int>(enciphered.size()));
    password.resize(static_cast<size_t>(written));
    return password;
}
