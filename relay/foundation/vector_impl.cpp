#include "relay/foundation/vector_impl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/foundation/mir_log.h"
#include "relay/foundation/shared_buffer.h"

namespace mirado {
namespace {

constexpr char kTag[] = "Vector";

// Leaves about half as much again as spare room, so that repeated appends seldom reallocate: 5
// items get (15 + 1) / 2 = 8 slots, while 1 or 2 items get the minimum of 4.
size_t grownCapacity(size_t newCount) {
    size_t capacity = (newCount * 3 + 1) / 2;
    return capacity < 4 ? 4 : capacity;
}

// Twice the remaining count, at least 4. The slack means that an insertion right after a removal
// need not grow the storage again.
size_t shrunkCapacity(size_t newCount) {
    return newCount * 2 < 4 ? 4 : newCount * 2;
}

}  // namespace

VectorImpl::VectorImpl(size_t itemSize, uint32_t flags)
    : mStorage(nullptr), mCount(0), mFlags(flags), mItemSize(itemSize) {}

// Shares the storage rather than the items, so a copy costs one reference; the items are
// duplicated when one of the holders first writes.
VectorImpl::VectorImpl(const VectorImpl& rhs)
    : mStorage(rhs.mStorage), mCount(rhs.mCount), mFlags(rhs.mFlags), mItemSize(rhs.mItemSize) {
    if (mStorage) SharedBuffer::bufferFromData(mStorage)->acquire();
}

VectorImpl::~VectorImpl() {
    // The derived part of the object is already destroyed at this point, so items can no longer be
    // destroyed through it. A count left over is therefore just reported.
    if (mCount != 0) {
        __mir_log_print(MIR_LOG_WARN, kTag,
                        "[%p] subclasses of VectorImpl must call finish_vector() in their "
                        "destructor. Leaking %d bytes.",
                        static_cast<void*>(this), static_cast<int>(mCount * mItemSize));
    }
}

VectorImpl& VectorImpl::operator=(const VectorImpl& rhs) {
    // Storage is read with this vector's own item size, so taking over items of another size would
    // misplace every slot after the first. The target stays as it was.
    if (mItemSize != rhs.mItemSize) {
        __mir_log_assert("mItemSize != rhs.mItemSize", kTag,
                         "Vector<> have different types (this=%p, rhs=%p)",
                         static_cast<void*>(this), static_cast<const void*>(&rhs));
        return *this;
    }
    if (this == &rhs) return *this;
    // Releasing before acquiring works even when both vectors hold the same storage, because rhs
    // keeps its own reference to it.
    release_storage();
    if (rhs.mCount) {
        mStorage = rhs.mStorage;
        mCount = rhs.mCount;
        SharedBuffer::bufferFromData(mStorage)->acquire();
    } else {
        mStorage = nullptr;
        mCount = 0;
    }
    return *this;
}

// Leaves the count at zero, which is what the base destructor checks for.
void VectorImpl::finish_vector() {
    release_storage();
    mStorage = nullptr;
    mCount = 0;
}

// Drops this vector's reference and leaves mStorage and mCount as they are, so each caller must
// set them afterwards. The items to destroy are counted by mCount, which must still describe the
// old storage when this runs.
void VectorImpl::release_storage() {
    if (!mStorage) return;
    const SharedBuffer* sb = SharedBuffer::bufferFromData(mStorage);
    // A result of 1 means this was the last reference. eKeepStorage holds back the freeing, so the
    // items can be destroyed while their memory still exists.
    if (sb->release(SharedBuffer::eKeepStorage) == 1) {
        if ((mFlags & HAS_TRIVIAL_DTOR) == 0) do_destroy(mStorage, mCount);
        SharedBuffer::dealloc(sb);
    }
}

void* VectorImpl::slot(size_t index) const {
    return static_cast<uint8_t*>(mStorage) + index * mItemSize;
}

void* VectorImpl::editArrayImpl() {
    if (!mStorage) return nullptr;
    SharedBuffer* sb = SharedBuffer::bufferFromData(mStorage)->attemptEdit();
    if (sb) return mStorage;
    // Shared: take a private copy, never write into storage another vector holds.
    SharedBuffer* copy = SharedBuffer::alloc(SharedBuffer::sizeFromData(mStorage));
    if (!copy) return nullptr;
    if (mFlags & HAS_TRIVIAL_COPY) {
        memcpy(copy->data(), mStorage, mCount * mItemSize);
    } else {
        do_copy(copy->data(), mStorage, mCount);
    }
    // Dropped only after copying: this reference keeps the source items alive if the other holders
    // let go in the meantime.
    release_storage();
    mStorage = copy->data();
    return mStorage;
}

size_t VectorImpl::capacity() const {
    // Derived from the storage's byte size; no separate capacity is stored that could get out of
    // step.
    return mStorage ? SharedBuffer::sizeFromData(mStorage) / mItemSize : 0;
}

ssize_t VectorImpl::insertVectorAt(const VectorImpl& vector, size_t index) {
    return insertArrayAt(vector.arrayImpl(), index, vector.size());
}

ssize_t VectorImpl::appendVector(const VectorImpl& vector) {
    return insertVectorAt(vector, size());
}

// Tests just the start address, against the whole capacity and not only the used slots. The
// addresses are compared as integers because ordering pointers into unrelated objects is
// unspecified.
bool VectorImpl::holdsItems(const void* items) const {
    if (!mStorage || !items) return false;
    const auto at = reinterpret_cast<uintptr_t>(items);
    const auto begin = reinterpret_cast<uintptr_t>(mStorage);
    return at >= begin && at < begin + SharedBuffer::sizeFromData(mStorage);
}

ssize_t VectorImpl::insertCopyOfOwn(const void* items, size_t copies, size_t index, size_t numItems,
                                    bool splat) {
    // Growing may free the storage the items lie in, and making room moves them: copy
    // them out first.
    void* copy = malloc(copies * mItemSize);
    if (!copy) return ERR_NO_MEMORY;
    do_copy(copy, items, copies);
    // The copy lies outside the storage, so the nested call passes its own holdsItems() test and
    // does not come back here.
    const ssize_t result =
        splat ? insertAt(copy, index, numItems) : insertArrayAt(copy, index, numItems);
    do_destroy(copy, copies);
    free(copy);
    return result;
}

ssize_t VectorImpl::insertArrayAt(const void* array, size_t index, size_t length) {
    // index == size() is allowed and appends.
    if (index > size()) return ERR_BAD_INDEX;
    if (length && holdsItems(array)) return insertCopyOfOwn(array, length, index, length, false);
    // From here until the copy below is done, the new slots are counted in mCount but hold no
    // constructed items.
    void* where = _grow(index, length);
    if (!where) return ERR_NO_MEMORY;
    if (mFlags & HAS_TRIVIAL_COPY) {
        memcpy(where, array, length * mItemSize);
    } else {
        do_copy(where, array, length);
    }
    return static_cast<ssize_t>(index);
}

ssize_t VectorImpl::appendArray(const void* array, size_t length) {
    return insertArrayAt(array, size(), length);
}

ssize_t VectorImpl::insertAt(size_t index, size_t numItems) {
    return insertAt(nullptr, index, numItems);
}

// Puts numItems copies of one item at index. A null item asks for default-constructed ones; with
// HAS_TRIVIAL_CTOR set, those slots are left unwritten.
ssize_t VectorImpl::insertAt(const void* item, size_t index, size_t numItems) {
    if (index > size()) return ERR_BAD_INDEX;
    if (numItems && holdsItems(item)) return insertCopyOfOwn(item, 1, index, numItems, true);
    void* where = _grow(index, numItems);
    if (!where) return ERR_NO_MEMORY;
    if (item) {
        do_splat(where, item, numItems);
    } else if ((mFlags & HAS_TRIVIAL_CTOR) == 0) {
        do_construct(where, numItems);
    }
    return static_cast<ssize_t>(index);
}

namespace {
struct SortTrampoline {
    VectorImpl::compar_t cmp;
};
int sortWithoutState(const void* lhs, const void* rhs, void* state) {
    return static_cast<SortTrampoline*>(state)->cmp(lhs, rhs);
}
}  // namespace

status_t VectorImpl::sort(compar_t cmp) {
    // The trampoline can live on the stack because sort() is finished with it before returning. It
    // carries the two-argument comparison through the state pointer.
    SortTrampoline trampoline{cmp};
    return sort(sortWithoutState, &trampoline);
}

// Insertion sort: items already in order cost one comparison each, while heavily disordered input
// takes quadratic time. Equal items keep their order, since an item moves only past strictly
// greater ones.
status_t VectorImpl::sort(compar_r_t cmp, void* state) {
    if (mCount < 2) return OK;
    void* temp = nullptr;
    uint8_t* array = static_cast<uint8_t*>(mStorage);
    for (size_t i = 1; i < mCount; ++i) {
        uint8_t* current = array + i * mItemSize;
        if (cmp(current, current - mItemSize, state) >= 0) continue;
        if (!temp) {
            // First item out of order: only now touch the storage.
            array = static_cast<uint8_t*>(editArrayImpl());
            if (!array) return ERR_NO_MEMORY;
            temp = malloc(mItemSize);
            if (!temp) return ERR_NO_MEMORY;
            // editArrayImpl() may have returned different storage, so the pointer into the old one
            // is computed again.
            current = array + i * mItemSize;
        }
        do_copy(temp, current, 1);
        size_t j = i;
        // Shifts greater items up one slot, destroying each target before copying into it. For {3,
        // 1, 2}, 1 is set aside, 3 moves to slot 1 and 1 lands in slot 0; then 2 is set aside, 3
        // moves to slot 2 and 2 lands in slot 1.
        while (j > 0 && cmp(temp, array + (j - 1) * mItemSize, state) < 0) {
            do_destroy(array + j * mItemSize, 1);
            do_copy(array + j * mItemSize, array + (j - 1) * mItemSize, 1);
            --j;
        }
        do_destroy(array + j * mItemSize, 1);
        do_copy(array + j * mItemSize, temp, 1);
        do_destroy(temp, 1);
    }
    free(temp);
    return OK;
}

void VectorImpl::pop() {
    if (size()) removeItemsAt(size() - 1, 1);
}

void VectorImpl::push() {
    push(nullptr);
}

void VectorImpl::push(const void* item) {
    // The result is dropped here; add() does the same insertion and returns the new index or the
    // error.
    insertAt(item, size());
}

ssize_t VectorImpl::add() {
    return add(nullptr);
}

ssize_t VectorImpl::add(const void* item) {
    return insertAt(item, size());
}

ssize_t VectorImpl::replaceAt(size_t index) {
    return replaceAt(nullptr, index);
}

ssize_t VectorImpl::replaceAt(const void* prototype, size_t index) {
    if (index >= size()) {
        __mir_log_assert("!(index<size())", kTag, "[%p] replace: index=%d, size=%d",
                         static_cast<void*>(this), static_cast<int>(index),
                         static_cast<int>(size()));
        return ERR_BAD_INDEX;
    }
    void* item = editItemLocation(index);
    // The item would be replaced by itself. Going on would destroy it and then copy from the
    // destroyed item.
    if (item == prototype) return static_cast<ssize_t>(index);
    if (!item) return ERR_NO_MEMORY;
    if ((mFlags & HAS_TRIVIAL_DTOR) == 0) do_destroy(item, 1);
    if (prototype) {
        if (mFlags & HAS_TRIVIAL_COPY) {
            memcpy(item, prototype, mItemSize);
        } else {
            do_copy(item, prototype, 1);
        }
    } else if ((mFlags & HAS_TRIVIAL_CTOR) == 0) {
        do_construct(item, 1);
    }
    return static_cast<ssize_t>(index);
}

ssize_t VectorImpl::removeItemsAt(size_t index, size_t count) {
    if (index > size() || count > size() - index) {
        __mir_log_assert("!((index+count)<=size())", kTag,
                         "[%p] remove: index=%d, count=%d, size=%d", static_cast<void*>(this),
                         static_cast<int>(index), static_cast<int>(count),
                         static_cast<int>(size()));
        return ERR_BAD_VALUE;
    }
    if (count && !_shrink(index, count)) return ERR_NO_MEMORY;
    return static_cast<ssize_t>(index);
}

void VectorImpl::clear() {
    // Letting go of the storage needs no memory, so a clear always empties.
    if (!_shrink(0, mCount)) {
        release_storage();
        mStorage = nullptr;
        mCount = 0;
    }
}

void* VectorImpl::editItemLocation(size_t index) {
    if (index >= size()) {
        __mir_log_assert("!(index<size())", kTag,
                         "[%p] editItemLocation: index=%d, capacity=%d, count=%d",
                         static_cast<void*>(this), static_cast<int>(index),
                         static_cast<int>(capacity()), static_cast<int>(mCount));
        return nullptr;
    }
    // The pointer returned is into private storage, but it lasts only until the vector reallocates
    // or becomes shared again.
    void* buffer = editArrayImpl();
    return buffer ? static_cast<uint8_t*>(buffer) + index * mItemSize : nullptr;
}

const void* VectorImpl::itemLocation(size_t index) const {
    if (index >= size()) {
        __mir_log_assert("!(index<size())", kTag,
                         "[%p] itemLocation: index=%d, capacity=%d, count=%d",
                         static_cast<const void*>(this), static_cast<int>(index),
                         static_cast<int>(capacity()), static_cast<int>(mCount));
        return nullptr;
    }
    return slot(index);
}

// Moves the items to fresh storage for exactly newCapacity items, which can also reduce the room:
// with 3 items in 12 slots, a request for 5 leaves 5. A request not above size() changes nothing
// and returns the present capacity.
ssize_t VectorImpl::setCapacity(size_t newCapacity) {
    if (newCapacity <= size()) return static_cast<ssize_t>(capacity());
    SharedBuffer* sb = SharedBuffer::alloc(newCapacity * mItemSize);
    if (!sb) return ERR_NO_MEMORY;
    if (mStorage) {
        if (mFlags & HAS_TRIVIAL_COPY) {
            memcpy(sb->data(), mStorage, mCount * mItemSize);
        } else {
            do_copy(sb->data(), mStorage, mCount);
        }
    }
    release_storage();
    mStorage = sb->data();
    return static_cast<ssize_t>(newCapacity);
}

ssize_t VectorImpl::resize(size_t newSize) {
    ssize_t result = OK;
    if (newSize > size()) {
        result = insertAt(size(), newSize - size());
    } else if (newSize < size()) {
        result = removeItemsAt(newSize, size() - newSize);
    }
    return result < 0 ? result : static_cast<ssize_t>(newSize);
}

// Opens a gap of amount unconstructed slots at where and returns its address, or null with the
// count unchanged. Inserting 2 at index 1 of {A, B, C} with 4 slots needs 5, so 8 are allocated; A
// stays at 0, B and C go to 3 and 4, and slots 1 and 2 are the gap.
void* VectorImpl::_grow(size_t where, size_t amount) {
    if (where > mCount) {
        __mir_log_assert("!(where <= mCount)", kTag, "[%p] _grow: where=%d, amount=%d, count=%d",
                         static_cast<void*>(this), static_cast<int>(where),
                         static_cast<int>(amount), static_cast<int>(mCount));
        return nullptr;
    }
    const size_t newCount = mCount + amount;
    if (capacity() < newCount) {
        const size_t newCapacity = grownCapacity(newCount);
        // Resizing the buffer moves items as raw bytes without calling the hooks, so it needs
        // trivial copying and destruction. It also leaves no gap in the middle, so it serves
        // appends only.
        if (mStorage && mCount == where && (mFlags & HAS_TRIVIAL_COPY) &&
            (mFlags & HAS_TRIVIAL_DTOR)) {
            SharedBuffer* sb =
                SharedBuffer::bufferFromData(mStorage)->editResize(newCapacity * mItemSize);
            if (!sb) return nullptr;
            mStorage = sb->data();
        } else {
            SharedBuffer* sb = SharedBuffer::alloc(newCapacity * mItemSize);
            if (!sb) return nullptr;
            uint8_t* array = static_cast<uint8_t*>(sb->data());
            if (mStorage) {
                const uint8_t* from = static_cast<const uint8_t*>(mStorage);
                if (where) do_copy(array, from, where);
                if (where < mCount) {
                    do_copy(array + (where + amount) * mItemSize, from + where * mItemSize,
                            mCount - where);
                }
            }
            // mCount is still the old count here, which is the number of items the old storage
            // holds.
            release_storage();
            mStorage = array;
        }
    } else {
        uint8_t* array = static_cast<uint8_t*>(editArrayImpl());
        if (!array) return nullptr;
        if (where < mCount) {
            // Source and target can overlap when more items move than the gap is wide, hence a
            // move hook rather than do_copy().
            do_move_forward(array + (where + amount) * mItemSize, array + where * mItemSize,
                            mCount - where);
        }
    }
    mCount = newCount;
    return slot(where);
}

bool VectorImpl::_shrink(size_t where, size_t amount) {
    if (!mStorage) return true;
    if (where > mCount || amount > mCount - where) {
        __mir_log_assert("!(where + amount <= mCount)", kTag,
                         "[%p] _shrink: where=%d, amount=%d, count=%d", static_cast<void*>(this),
                         static_cast<int>(where), static_cast<int>(amount),
                         static_cast<int>(mCount));
        return true;
    }
    const size_t newCount = mCount - amount;
    // Without memory for a smaller buffer the items are removed in place below: the
    // vector then keeps its larger capacity.
    bool shrunk = false;
    if (newCount * 3 < capacity()) {
        const size_t newCapacity = shrunkCapacity(newCount);
        if (where == newCount && (mFlags & HAS_TRIVIAL_COPY) && (mFlags & HAS_TRIVIAL_DTOR)) {
            SharedBuffer* sb =
                SharedBuffer::bufferFromData(mStorage)->editResize(newCapacity * mItemSize);
            if (sb) {
                mStorage = sb->data();
                shrunk = true;
            }
        } else if (SharedBuffer* sb = SharedBuffer::alloc(newCapacity * mItemSize)) {
            shrunk = true;
            uint8_t* array = static_cast<uint8_t*>(sb->data());
            const uint8_t* from = static_cast<const uint8_t*>(mStorage);
            if (where) do_copy(array, from, where);
            if (where < newCount) {
                do_copy(array + where * mItemSize, from + (where + amount) * mItemSize,
                        newCount - where);
            }
            release_storage();
            mStorage = array;
        }
    }
    if (!shrunk) {
        uint8_t* array = static_cast<uint8_t*>(editArrayImpl());
        if (!array) return false;
        if ((mFlags & HAS_TRIVIAL_DTOR) == 0) do_destroy(array + where * mItemSize, amount);
        if (where < newCount) {
            do_move_backward(array + where * mItemSize, array + (where + amount) * mItemSize,
                             newCount - where);
        }
    }
    mCount = newCount;
    return true;
}

SortedVectorImpl::SortedVectorImpl(size_t itemSize, uint32_t flags) : VectorImpl(itemSize, flags) {}

// Takes the items in the order they have, without sorting. They must already be in do_compare()
// order, or the binary search will miss items.
SortedVectorImpl::SortedVectorImpl(const VectorImpl& rhs) : VectorImpl(rhs) {}

SortedVectorImpl::~SortedVectorImpl() {}

SortedVectorImpl& SortedVectorImpl::operator=(const SortedVectorImpl& rhs) {
    VectorImpl::operator=(rhs);
    return *this;
}

ssize_t SortedVectorImpl::indexOf(const void* item) const {
    return _indexOrderOf(item);
}

size_t SortedVectorImpl::orderOf(const void* item) const {
    size_t order = 0;
    _indexOrderOf(item, &order);
    return order;
}

// Returns the index of an equal item or ERR_NOT_FOUND, and through order the place where the item
// is or belongs. Looking for 25 in {10, 20, 30, 40} tries 20, then 30, and ends with low = 2, the
// index at which 25 keeps the order.
ssize_t SortedVectorImpl::_indexOrderOf(const void* item, size_t* order) const {
    ssize_t err = ERR_NOT_FOUND;
    ssize_t low = 0;
    // Signed, so that an empty vector gives -1, the loop is skipped and order becomes 0.
    ssize_t high = static_cast<ssize_t>(size()) - 1;
    const uint8_t* array = static_cast<const uint8_t*>(arrayImpl());
    const size_t s = itemSize();
    while (low <= high) {
        const ssize_t mid = low + (high - low) / 2;
        const int c = do_compare(array + mid * s, item);
        if (c == 0) {
            low = mid;
            err = mid;
            break;
        } else if (c < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (order) *order = static_cast<size_t>(low);
    return err;
}

ssize_t SortedVectorImpl::add(const void* item) {
    size_t order;
    ssize_t index = _indexOrderOf(item, &order);
    // An equal item is replaced rather than added again, so adding one at a time creates no
    // duplicates.
    if (index < 0) return VectorImpl::insertAt(item, order, 1);
    return VectorImpl::replaceAt(item, static_cast<size_t>(index));
}

// The source may be in any order, as each item is placed by its own search. When one fails, those
// added before it stay.
ssize_t SortedVectorImpl::merge(const VectorImpl& vector) {
    if (vector.isEmpty()) return OK;
    for (size_t i = 0; i < vector.size(); ++i) {
        ssize_t err = add(vector.itemLocation(i));
        if (err < 0) return err;
    }
    return OK;
}

ssize_t SortedVectorImpl::merge(const SortedVectorImpl& vector) {
    if (vector.isEmpty()) return OK;
    if (isEmpty()) return VectorImpl::appendVector(vector);
    const void* theirFirst = vector.itemLocation(0);
    const void* theirLast = vector.itemLocation(vector.size() - 1);
    // Ranges that do not overlap are inserted as one block. With {5, 7} here, {1, 3} goes in front
    // because 3 < 5 and {8, 9} goes behind because 8 > 7; {7, 9} meets neither test and is merged
    // item by item, its 7 replacing ours. A block insertion returns its index, so any non-negative
    // result means success.
    if (do_compare(theirLast, itemLocation(0)) < 0) return VectorImpl::insertVectorAt(vector, 0);
    if (do_compare(theirFirst, itemLocation(size() - 1)) > 0) {
        return VectorImpl::appendVector(vector);
    }
    return merge(static_cast<const VectorImpl&>(vector));
}

ssize_t SortedVectorImpl::remove(const void* item) {
    ssize_t i = indexOf(item);
    if (i < 0) return i;
    const ssize_t removed = VectorImpl::removeItemsAt(static_cast<size_t>(i), 1);
    return removed < 0 ? removed : i;
}

}  // namespace mirado
