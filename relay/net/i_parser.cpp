/*
 * Keeps the unconsumed bytes at the front of one malloc'd buffer, with used_ and free_ adding up
 * to capacity_ after each call.
 */
#include "relay/net/i_parser.h"

#include <cstdlib>
#include <cstring>

#include "relay/net/print_flag.h"

namespace mirado {

IParser::IParser(unsigned size) {
    setDataBuffer(size);
}

IParser::~IParser() {
    free(buffer_);
}

int IParser::setDataBuffer(unsigned long size) {
    // malloc(0) may return null, which would look like a failed allocation, so size 0 asks for one
    // byte.
    auto* fresh = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (fresh == nullptr) return -1;
    free(buffer_);
    buffer_ = fresh;
    capacity_ = static_cast<uint32_t>(size);
    free_ = capacity_;
    used_ = 0;
    return 0;
}

int IParser::resetDataBuffer() {
    used_ = 0;
    free_ = capacity_;
    return static_cast<int>(capacity_);
}

int IParser::handleDataBytes(int n) {
    if (n < 0 || static_cast<uint32_t>(n) > free_) {
        if (n >= 0) netLog("IParser", "Increase \"handleDataByte\"");
        return resetDataBuffer();
    }
    free_ -= static_cast<uint32_t>(n);
    used_ += static_cast<uint32_t>(n);

    uint32_t consumed = 0;
    uint32_t remaining = used_;
    int result = handling(&consumed, &remaining);
    // The new bytes are already counted here, so a later call with n = 0 offers them to handling()
    // again.
    if (result != 0) return result;
    // A subclass may not claim more than the buffer holds.
    if (consumed > used_) consumed = used_;
    if (remaining > used_ - consumed) remaining = used_ - consumed;
    // The ranges can overlap, hence memmove: with 4 bytes consumed and 10 left, bytes 4 to 13 move
    // to 0 to 9.
    if (consumed != 0 && remaining != 0) memmove(buffer_, buffer_ + consumed, remaining);
    used_ = remaining;
    free_ = capacity_ - remaining;
    return static_cast<int>(remaining);
}

}  // namespace mirado
