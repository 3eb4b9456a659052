#include "relay/p2p/tevo_records.h"

#include <cstring>

namespace {

// Host-order reads at an offset of the record, as the camera's fields are.
template <typename T>
int32_t fieldAt(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return static_cast<int32_t>(value);
}

}  // namespace

int getTevoStreamFormat(_TevoStreamFormat* out, const void* record, int len) {
    if (out == nullptr || record == nullptr || len != 40) return -1;
    const auto* r = static_cast<const uint8_t*>(record);
    out->field1 = r[2];
    out->field2 = fieldAt<uint32_t>(r, 4);
    out->field3 = r[16];
    out->field4 = fieldAt<uint16_t>(r, 12);
    out->field5 = fieldAt<uint16_t>(r, 14);
    out->field6 = r[18];
    out->field7 = fieldAt<uint16_t>(r, 28);
    out->field8 = fieldAt<uint16_t>(r, 30);
    out->field9 = fieldAt<uint32_t>(r, 20);
    out->field10 = fieldAt<uint16_t>(r, 34);
    return 0;
}

int getSwitchStreamFormat(__TevoSwitchStreamInfo* out, const void* record, int len) {
    if (out == nullptr || record == nullptr || len != 24) return -1;
    // Only the reply's own 24 bytes are read; the last 8 bytes of the
    // public record have no source in it and stay zero.
    std::memset(out->bytes, 0, sizeof out->bytes);
    std::memcpy(out->bytes, static_cast<const uint8_t*>(record) + 8, 16);
    return 0;
}
