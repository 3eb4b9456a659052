// Random values for SCT from the kernel's random source: socket ids, initial
// sequence numbers and the listener's cookie key. Any thread.
#pragma once

#include <cstdint>

namespace sct {

// Uniform in 1..2^31-1 (never 0).
int32_t RandomPositive31();
uint64_t Random64();

}  // namespace sct
