// Text in fixed-size fields: the NUL-padded character arrays of the wire
// records and device tables. Plain functions, callable from any thread;
// they never read or write past size bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirado {

// The field's text: its bytes up to the first NUL, at most size of them
// (a field filled to the end has no NUL).
std::string fixedFieldText(const char* field, size_t size);
std::string fixedFieldText(const uint8_t* field, size_t size);

// Fills the field with text cut at size bytes and NUL padding; a text of
// size bytes or more leaves no terminator (the wire layouts allow that).
void setFixedField(char* field, size_t size, std::string_view text);

// Copies text (null: none) into the field cut at size - 1 bytes, so the
// field always holds a terminated C string. Nothing when size is 0.
void copyTextField(char* field, size_t size, const char* text);

}  // namespace mirado
