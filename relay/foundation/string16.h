// String16: an owned text of 16-bit code units (UTF-16), the 16-bit twin of String8.
// Nothing in the relay builds one; it is kept so the foundation's string family is whole.
//
// A value type with String8's discipline: copies share one SharedBuffer (the units and
// one zero unit, size 2 * length + 2), every edit first makes the buffer private, and all
// empty strings share one process-wide buffer. Comparison is unit by unit.
//
// Construction from UTF-8 converts strictly (relay/foundation/unicode.h): a broken text
// gives the empty string. When a buffer cannot be allocated, constructors report "Unable
// to allocate shared buffer" and leave the string empty; editing operations return
// ERR_NO_MEMORY and keep the old contents (setTo leaves the string empty).
//
// Copies may live on different threads; one String16 object must not be changed by one
// thread while another reads or copies it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "relay/foundation/status.h"

namespace mirado {

class String8;

class String16 {
  public:
    String16();
    String16(const String16& other);
    explicit String16(const char16_t* units);
    String16(const char16_t* units, size_t length);
    explicit String16(const String8& utf8);
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    ~String16();

    String16& operator=(const String16& other);

    const char16_t* string() const { return mString; }
    size_t size() const;
    bool isEmpty() const { return size() == 0; }

    status_t setTo(const String16& other);
    status_t setTo(const char16_t* units);
    status_t setTo(const char16_t* units, size_t length);
    status_t append(const String16& other);
    status_t append(const char16_t* units, size_t length);
    // Inserts `length` units (or up to the first zero) before position `pos`; a position
    // past the end appends.
    status_t insert(size_t pos, const char16_t* units);
    status_t insert(size_t pos, const char16_t* units, size_t length);

    // Position of the first or last unit equal to c, -1 when there is none.
    ssize_t findFirst(char16_t c) const;
    ssize_t findLast(char16_t c) const;
    bool startsWith(const String16& prefix) const;
    bool startsWith(const char16_t* prefix) const;

    // ASCII A to Z only, like String8::toLower.
    status_t makeLower();
    status_t replaceAll(char16_t replaceThis, char16_t withThis);
    // Removes `length` units from position `begin` (cut at the end of the text).
    status_t remove(size_t length, size_t begin);

    int compare(const String16& other) const;
    bool operator<(const String16& other) const { return compare(other) < 0; }
    bool operator==(const String16& other) const { return compare(other) == 0; }
    bool operator!=(const String16& other) const { return compare(other) != 0; }

  private:
    // A private copy of the units, resized to `length` + 1 units; null on failure.
    char16_t* editResize(size_t length);

    const char16_t* mString;
};

}  // namespace mirado
