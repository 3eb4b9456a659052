// AString: the foundation's own growable 8-bit string (looper names, string values of
// AMessage, texts of failed checks). A plain value owned by one thread at a time; it
// never shares storage with another AString. Until first written it points at one
// shared read-only empty text and owns no memory; it grows in 32-byte steps.
//
// Faults are reported as failed checks (empty tag, source
// "libstagefright/foundation/AString") and the operation does nothing: an out-of-range
// find (which returns -1), erase or insert, a copy from a part of itself, and storage
// that cannot grow (the string then keeps its old contents).
//
// Also here: the texts that failed comparison checks print (Compare_LE and kin) and
// the report of a failed check of the foundation's units.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mirado {

class String8;

class AString {
  public:
    AString();
    AString(const char* s);
    AString(const char* s, size_t size);
    explicit AString(const String8& from);
    AString(const AString& from);
    AString(const AString& from, size_t offset, size_t n);
    ~AString();

    AString& operator=(const AString& from);

    void setTo(const char* s);
    void setTo(const char* s, size_t size);
    void setTo(const AString& from, size_t offset, size_t n);
    void clear();

    size_t size() const { return mSize; }
    const char* c_str() const { return mData; }
    bool empty() const { return mSize == 0; }

    void append(char c) { append(&c, 1); }
    void append(const char* s);
    void append(const char* s, size_t size);
    void append(const AString& from);
    void append(const AString& from, size_t offset, size_t n);
    void append(int x);
    void append(unsigned x);
    void append(long x);
    void append(unsigned long x);
    void append(long long x);
    void append(unsigned long long x);
    void append(float x);
    void append(double x);
    void append(void* x);

    void insert(const AString& from, size_t insertionPos);
    void insert(const char* from, size_t size, size_t insertionPos);

    // Index of the first occurrence at or after `start`, or -1.
    ssize_t find(const char* substring, size_t start = 0) const;

    void erase(size_t start, size_t n);
    void trim();
    void tolower();

    size_t hash() const;

    bool operator==(const AString& other) const;
    bool operator!=(const AString& other) const { return !operator==(other); }
    bool operator<(const AString& other) const { return compare(other) < 0; }
    bool operator>(const AString& other) const { return compare(other) > 0; }

    int compare(const AString& other) const;
    int compareIgnoreCase(const AString& other) const;
    bool equalsIgnoreCase(const AString& other) const { return compareIgnoreCase(other) == 0; }
    bool startsWith(const char* prefix) const;
    bool endsWith(const char* suffix) const;
    bool startsWithIgnoreCase(const char* prefix) const;
    bool endsWithIgnoreCase(const char* suffix) const;

    // Bytes of storage behind c_str() (1 while unwritten).
    size_t allocatedSize() const { return mAllocSize; }

  private:
    // Makes room for n more bytes; false (after the failed check) when it cannot.
    bool grow(size_t n, int line);
    // Whether `s` points into this string's own storage.
    bool holdsText(const char* s) const;
    void makeMutable();

    char* mData;
    size_t mSize;
    size_t mAllocSize;
};

AString StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Empty when the comparison holds, else "<a> vs. <b>".
AString Compare_LE(unsigned long a, unsigned long b);
AString Compare_LT(unsigned long a, unsigned long b);
AString Compare_EQ(unsigned long a, unsigned long b);
AString Compare_GE(unsigned long a, unsigned b);

// The failed-check lines of the foundation, through __mir_log_assert:
// "<source>:<line> CHECK(<condition>) failed." and
// "<source>:<line> CHECK_<op>( <left>,<right>) failed: <a> vs. <b>".
void reportCheckFailed(const char* tag, const char* source, int line, const char* condition);
void reportCompareFailed(const char* tag, const char* source, int line, const char* op,
                         const char* left, const char* right, const AString& values);

}  // namespace mirado
