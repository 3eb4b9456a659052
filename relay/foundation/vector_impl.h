// VectorImpl and SortedVectorImpl: the untyped, copy-on-write growable arrays behind
// Vector, SortedVector and KeyedVector. Only those templates use them directly.
//
// Storage is the payload of a SharedBuffer, shared between vectors copied from one
// another until one of them writes (which first makes a private copy). Growth: a
// capacity below the new count becomes max(4, (n*3+1)/2). Shrinking gives memory back
// only when the count falls below a third of the capacity, to max(4, n*2).
//
// No locks: a vector is used by one thread or under its owner's lock. Failures return
// a negative status (ERR_BAD_INDEX, ERR_BAD_VALUE, ERR_NO_MEMORY, ERR_NOT_FOUND) and
// leave the vector unchanged; range faults are also reported with the tag "Vector".
// Reads of an item are bounded by the count, not the capacity.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "relay/foundation/status.h"

namespace mirado {

class VectorImpl {
  public:
    enum {  // item traits
        HAS_TRIVIAL_CTOR = 0x00000001,
        HAS_TRIVIAL_DTOR = 0x00000002,
        HAS_TRIVIAL_COPY = 0x00000004,
    };

    VectorImpl(size_t itemSize, uint32_t flags);
    VectorImpl(const VectorImpl& rhs);
    virtual ~VectorImpl();

    // Releases the storage and destroys the items; every typed destructor calls it.
    void finish_vector();

    VectorImpl& operator=(const VectorImpl& rhs);

    const void* arrayImpl() const { return mStorage; }
    // Copy-on-write: makes the storage private (null when no copy can be had).
    void* editArrayImpl();

    size_t size() const { return mCount; }
    bool isEmpty() const { return mCount == 0; }
    size_t capacity() const;
    ssize_t setCapacity(size_t size);
    ssize_t resize(size_t size);

    ssize_t insertVectorAt(const VectorImpl& vector, size_t index);
    ssize_t appendVector(const VectorImpl& vector);
    ssize_t insertArrayAt(const void* array, size_t index, size_t length);
    ssize_t appendArray(const void* array, size_t length);
    ssize_t insertAt(size_t where, size_t numItems = 1);
    ssize_t insertAt(const void* item, size_t where, size_t numItems = 1);
    void pop();
    void push();
    void push(const void* item);
    ssize_t add();
    ssize_t add(const void* item);
    ssize_t replaceAt(size_t index);
    ssize_t replaceAt(const void* item, size_t index);
    ssize_t removeItemsAt(size_t index, size_t count = 1);
    void clear();

    // Stable insertion sort.
    typedef int (*compar_t)(const void* lhs, const void* rhs);
    typedef int (*compar_r_t)(const void* lhs, const void* rhs, void* state);
    status_t sort(compar_t cmp);
    status_t sort(compar_r_t cmp, void* state);

    // The item at `index` (below the count), made private first; null when out of range.
    void* editItemLocation(size_t index);
    // The item at `index` (below the count); null when out of range.
    const void* itemLocation(size_t index) const;

    size_t itemSize() const { return mItemSize; }

  protected:
    void release_storage();

    virtual void do_construct(void* storage, size_t num) const = 0;
    virtual void do_destroy(void* storage, size_t num) const = 0;
    virtual void do_copy(void* dest, const void* from, size_t num) const = 0;
    virtual void do_splat(void* dest, const void* item, size_t num) const = 0;
    virtual void do_move_forward(void* dest, const void* from, size_t num) const = 0;
    virtual void do_move_backward(void* dest, const void* from, size_t num) const = 0;

  private:
    void* _grow(size_t where, size_t amount);
    // False, with the vector unchanged, when the items could not be removed (shared
    // storage and no memory for a private copy).
    bool _shrink(size_t where, size_t amount);
    void* slot(size_t index) const;
    // Whether `items` points into this vector's own storage.
    bool holdsItems(const void* items) const;
    // Inserts from a private copy of `copies` items that lie in this vector's storage:
    // `numItems` copies of the one item (splat) or the array of `numItems` items.
    ssize_t insertCopyOfOwn(const void* items, size_t copies, size_t index, size_t numItems,
                            bool splat);

    void* mStorage;
    size_t mCount;
    const uint32_t mFlags;
    const size_t mItemSize;
};

class SortedVectorImpl : public VectorImpl {
  public:
    SortedVectorImpl(size_t itemSize, uint32_t flags);
    SortedVectorImpl(const VectorImpl& rhs);
    SortedVectorImpl(const SortedVectorImpl& rhs) : VectorImpl(rhs) {}
    ~SortedVectorImpl() override;

    SortedVectorImpl& operator=(const SortedVectorImpl& rhs);

    // Index of an equal item, or ERR_NOT_FOUND.
    ssize_t indexOf(const void* item) const;
    // Where the item would be inserted.
    size_t orderOf(const void* item) const;
    // Replaces an equal item in place or inserts in order; the index or ERR_NO_MEMORY.
    ssize_t add(const void* item);
    ssize_t merge(const VectorImpl& vector);
    ssize_t merge(const SortedVectorImpl& vector);
    // Removes an equal item: its former index, or ERR_NOT_FOUND.
    ssize_t remove(const void* item);

  protected:
    virtual int do_compare(const void* lhs, const void* rhs) const = 0;

  private:
    ssize_t _indexOrderOf(const void* item, size_t* order = nullptr) const;

    // The unsorted insertions are hidden.
    ssize_t add();
    void pop();
    void push();
    void push(const void* item);
    ssize_t insertVectorAt(const VectorImpl& vector, size_t index);
    ssize_t appendVector(const VectorImpl& vector);
    ssize_t insertArrayAt(const void* array, size_t index, size_t length);
    ssize_t appendArray(const void* array, size_t length);
    ssize_t insertAt(size_t where, size_t numItems = 1);
    ssize_t insertAt(const void* item, size_t where, size_t numItems = 1);
    ssize_t replaceAt(size_t index);
    ssize_t replaceAt(const void* item, size_t index);
};

}  // namespace mirado
