// MD5 digest (RFC 1321), used only for the listener's handshake cookie.
// Kept inside SCT so the transport stays self-contained. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sct {

std::array<uint8_t, 16> Md5(const void* data, size_t len);

}  // namespace sct
