// SharedBuffer: a reference-counted heap block that carries the characters of String8
// and the storage of the vectors. Holders keep a pointer to the payload, which lies
// directly behind this header in the same block. Editing is copy-on-write: a holder that
// writes first obtains a private block through edit() or editResize().
//
// The count changes atomically, so holders may live on different threads. A holder
// that sees a count of 1 is the only holder. Allocation failures return null and leave
// the old block untouched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

class SharedBuffer {
  public:
    // release() flag: drop to 0 but keep the storage, for a later dealloc().
    enum { eKeepStorage = 0x00000001 };

    // A new block with count 1, or null when memory is exhausted.
    static SharedBuffer* alloc(size_t size);
    // Frees a block whose count is 0 and returns 0; returns -1 (nothing freed) otherwise.
    static int32_t dealloc(const SharedBuffer* released);
    // Tests: the next `count` allocations of blocks (alloc, and editResize's
    // reallocation) fail as if memory were exhausted; 0 ends that. Process-wide, any
    // thread.
    static void failNextAllocations(int count);

    static SharedBuffer* bufferFromData(void* data) {
        return data ? static_cast<SharedBuffer*>(data) - 1 : nullptr;
    }
    static const SharedBuffer* bufferFromData(const void* data) {
        return data ? static_cast<const SharedBuffer*>(data) - 1 : nullptr;
    }
    static size_t sizeFromData(const void* data) { return data ? bufferFromData(data)->mSize : 0; }

    void* data() { return this + 1; }
    const void* data() const { return this + 1; }
    size_t size() const { return mSize; }

    // Count + 1; returns the old count.
    int32_t acquire() const;
    // Count - 1; returns the old count. When that was 1 the block is freed, unless
    // eKeepStorage is set (the count is then left at 0 for dealloc).
    int32_t release(uint32_t flags = 0) const;

    // This block when it has one holder; else a private copy (the old block loses one
    // reference). Null when the copy cannot be allocated.
    SharedBuffer* edit() const;
    // A private block of `newSize` bytes holding the first min(old, new) bytes. Null when
    // no block can be had; the old block is then untouched.
    SharedBuffer* editResize(size_t newSize) const;
    // This block when it has one holder, otherwise null.
    SharedBuffer* attemptEdit() const;
    // A new block of `newSize` bytes (contents not copied); the old one is released.
    SharedBuffer* reset(size_t newSize) const;

    bool onlyOwner() const;

  private:
    SharedBuffer() = default;
    ~SharedBuffer() = default;
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    mutable int32_t mRefs;
    size_t mSize;
    uint32_t mReserved[2];
};

}  // namespace mirado
