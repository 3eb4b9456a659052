// String8: the relay's owned 8-bit string, a value type. Copies share one SharedBuffer
// (one atomic increment, no allocation); every edit first makes the buffer private, so
// other holders never see a change. All empty strings share one process-wide buffer.
// Bytes are stored unchanged; comparison is byte order (strcmp), which is the key order
// of the sorted and keyed vectors.
//
// Copies of one string may live on different threads; one String8 object must not be
// changed by one thread while another reads or copies it. When a buffer cannot be
// allocated, constructors report "Unable to allocate shared buffer" and leave the string
// empty; editing operations return ERR_NO_MEMORY and keep the old contents (setTo
// leaves the string empty).
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "relay/foundation/status.h"

namespace mirado {

class String16;

class String8 {
  public:
    String8();
    String8(const String8& other);
    explicit String8(const char* text);
    String8(const char* text, size_t length);
    String8(const char16_t* units, size_t length);
    String8(const char32_t* units, size_t length);
    explicit String8(const String16& other);
    ~String8();

    String8& operator=(const String8& other);
    String8& operator=(const char* text);

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static String8 formatV(const char* fmt, va_list args);

    const char* c_str() const { return mString; }
    const char* string() const { return mString; }
    operator const char*() const { return mString; }
    size_t size() const;
    size_t length() const { return size(); }
    size_t bytes() const { return size(); }
    bool isEmpty() const { return size() == 0; }

    void clear();
    status_t setTo(const String8& other);
    status_t setTo(const char* text);
    status_t setTo(const char* text, size_t length);
    status_t setTo(const char16_t* units, size_t length);
    status_t setTo(const char32_t* units, size_t length);
    status_t append(const String8& other);
    status_t append(const char* text);
    status_t append(const char* text, size_t length);
    status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    status_t appendFormatV(const char* fmt, va_list args);

    // A private, writable buffer of at least size + 1 bytes (null on failure); finish
    // with unlockBuffer(), which takes the length up to the first NUL, or
    // unlockBuffer(size), which fixes it and writes the closing NUL.
    char* lockBuffer(size_t size);
    void unlockBuffer();
    status_t unlockBuffer(size_t size);

    // Position of the first occurrence of `other` at or after `start`, -1 if none.
    ssize_t find(const char* other, size_t start = 0) const;
    // Removes every occurrence of `other` (nothing for an empty one).
    status_t removeAll(const char* other);
    void toLower();
    void toLower(size_t start, size_t numChars);
    void toUpper();
    void toUpper(size_t start, size_t numChars);

    // UTF-32 views of the text: the count of code points (-1 when the text is not valid
    // UTF-8), the code point starting at byte `index` (-1 when none does; *nextIndex then
    // stays), and all code points into dst, which holds getUtf32Length() + 1 units.
    ssize_t getUtf32Length() const;
    int32_t getUtf32At(size_t index, size_t* nextIndex) const;
    void getUtf32(char32_t* dst) const;

    // Path operations. setPathName drops one trailing separator; getPathLeaf is the part
    // after the last separator (all of it when there is none); getPathDir the part before
    // it ("" when there is none); walkPath the first element, leading separators skipped,
    // with what follows it in *outRemains; getPathExtension the leaf's last ".xyz" ("" when
    // none); getBasePath the text without that extension; appendPath joins with one
    // separator (an absolute leaf replaces the text); convertToResPath returns the text.
    void setPathName(const char* name);
    void setPathName(const char* name, size_t length);
    String8 getPathLeaf() const;
    String8 getPathDir() const;
    String8 walkPath(String8* outRemains = nullptr) const;
    String8 getPathExtension() const;
    String8 getBasePath() const;
    String8& appendPath(const char* leaf);
    String8& appendPath(const String8& leaf) { return appendPath(leaf.c_str()); }
    String8 convertToResPath() const { return *this; }

    int compare(const String8& other) const { return strcmp(mString, other.mString); }
    bool operator<(const String8& other) const { return compare(other) < 0; }
    bool operator<=(const String8& other) const { return compare(other) <= 0; }
    bool operator==(const String8& other) const { return compare(other) == 0; }
    bool operator!=(const String8& other) const { return compare(other) != 0; }
    bool operator>=(const String8& other) const { return compare(other) >= 0; }
    bool operator>(const String8& other) const { return compare(other) > 0; }
    bool operator==(const char* other) const { return strcmp(mString, other) == 0; }
    bool operator!=(const char* other) const { return strcmp(mString, other) != 0; }

  private:
    status_t real_append(const char* other, size_t otherLength);
    void changeCase(size_t start, size_t numChars, int (*convert)(int));

    const char* mString;
};

// Byte order, as the sorted containers compare keys.
inline int compare_type(const String8& lhs, const String8& rhs) {
    return lhs.compare(rhs);
}
inline int strictly_order_type(const String8& lhs, const String8& rhs) {
    return lhs.compare(rhs) < 0;
}

}  // namespace mirado
