/*
 * Converts between padded fields and strings; copyTextField builds on setFixedField by offering it
 * one byte less than the field has.
 */
#include "relay/net/fixed_text.h"

#include <cstring>

namespace mirado {

std::string fixedFieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::string fixedFieldText(const uint8_t* field, size_t size) {
    return fixedFieldText(reinterpret_cast<const char*>(field), size);
}

void setFixedField(char* field, size_t size, std::string_view text) {
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

void copyTextField(char* field, size_t size, const char* text) {
    if (size == 0) return;
    setFixedField(field, size - 1, text != nullptr ? text : "");
    // setFixedField was given size - 1 bytes, so it has not written this one.
    field[size - 1] = '\0';
}

}  // namespace mirado
