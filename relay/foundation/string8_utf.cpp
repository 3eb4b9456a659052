// String8's conversions from and to the wider encodings.
#include "relay/foundation/string16.h"
#include "relay/foundation/string8.h"
#include "relay/foundation/unicode.h"

namespace mirado {

String8::String8(const char16_t* units, size_t length) : String8() {
    setTo(units, length);
}

String8::String8(const char32_t* units, size_t length) : String8() {
    setTo(units, length);
}

String8::String8(const String16& other) : String8() {
    setTo(other.string(), other.size());
}

namespace {

// Converts into a new buffer first, so `self` keeps its old text until the new one is
// whole; a text that cannot be converted leaves it empty.
template <typename Unit>
status_t setFromWide(String8& self, const Unit* units, size_t length,
                     ssize_t (*measure)(const Unit*, size_t),
                     ssize_t (*convert)(const Unit*, size_t, char*, size_t)) {
    if (!units || length == 0) {
        self.clear();
        return OK;
    }
    const ssize_t bytes = measure(units, length);
    if (bytes < 0) {
        self.clear();
        return ERR_BAD_VALUE;
    }
    String8 result;
    char* chars = result.lockBuffer(static_cast<size_t>(bytes));
    if (!chars) {
        self.clear();
        return ERR_NO_MEMORY;
    }
    convert(units, length, chars, static_cast<size_t>(bytes) + 1);
    result.unlockBuffer(static_cast<size_t>(bytes));
    return self.setTo(result);
}

}  // namespace

status_t String8::setTo(const char16_t* units, size_t length) {
    return setFromWide(*this, units, length, utf16_to_utf8_length, utf16_to_utf8);
}

status_t String8::setTo(const char32_t* units, size_t length) {
    return setFromWide(*this, units, length, utf32_to_utf8_length, utf32_to_utf8);
}

ssize_t String8::getUtf32Length() const {
    return utf8_to_utf32_length(mString, size());
}

int32_t String8::getUtf32At(size_t index, size_t* nextIndex) const {
    return utf32_from_utf8_at(mString, size(), index, nextIndex);
}

void String8::getUtf32(char32_t* dst) const {
    const ssize_t n = getUtf32Length();
    utf8_to_utf32(mString, size(), dst, n < 0 ? 1 : static_cast<size_t>(n) + 1);
}

}  // namespace mirado
