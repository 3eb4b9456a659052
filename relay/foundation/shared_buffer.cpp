#include "relay/foundation/shared_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "relay/foundation/mir_atomic.h"

namespace mirado {
namespace {

std::atomic<int> gFailingAllocations{0};

// True when a test has asked for this allocation to fail.
bool allocationFails() {
    int left = gFailingAllocations.load();
    while (left > 0) {
        if (gFailingAllocations.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

}  // namespace

void SharedBuffer::failNextAllocations(int count) {
    gFailingAllocations.store(count > 0 ? count : 0);
}

SharedBuffer* SharedBuffer::alloc(size_t size) {
    if (size > SIZE_MAX - sizeof(SharedBuffer) || allocationFails()) return nullptr;
    void* block = malloc(sizeof(SharedBuffer) + size);
    if (!block) return nullptr;
    SharedBuffer* sb = static_cast<SharedBuffer*>(block);
    sb->mRefs = 1;
    sb->mSize = size;
    sb->mReserved[0] = sb->mReserved[1] = 0;
    return sb;
}

int32_t SharedBuffer::dealloc(const SharedBuffer* released) {
    if (mir_atomic_acquire_load(&released->mRefs) != 0) return -1;
    free(const_cast<SharedBuffer*>(released));
    return 0;
}

bool SharedBuffer::onlyOwner() const {
    return mir_atomic_acquire_load(&mRefs) == 1;
}

int32_t SharedBuffer::acquire() const {
    return mir_atomic_inc(&mRefs);
}

int32_t SharedBuffer::release(uint32_t flags) const {
    int32_t prev = 1;
    // A sole holder skips the atomic decrement, and prev stays 1, the count before this release.
    if (onlyOwner() || (prev = mir_atomic_dec(&mRefs)) == 1) {
        mir_atomic_release_store(0, &mRefs);
        if ((flags & eKeepStorage) == 0) free(const_cast<SharedBuffer*>(this));
    }
    return prev;
}

SharedBuffer* SharedBuffer::edit() const {
    if (onlyOwner()) return const_cast<SharedBuffer*>(this);
    SharedBuffer* sb = alloc(mSize);
    if (sb) {
        memcpy(sb->data(), data(), size());
        release();
    }
    return sb;
}

SharedBuffer* SharedBuffer::editResize(size_t newSize) const {
    if (onlyOwner()) {
        SharedBuffer* buf = const_cast<SharedBuffer*>(this);
        if (buf->mSize == newSize) return buf;
        if (newSize <= SIZE_MAX - sizeof(SharedBuffer) && !allocationFails()) {
            void* grown = realloc(buf, sizeof(SharedBuffer) + newSize);
            if (grown) {
                buf = static_cast<SharedBuffer*>(grown);
                buf->mSize = newSize;
                return buf;
            }
        }
    }
    SharedBuffer* sb = alloc(newSize);
    if (sb) {
        memcpy(sb->data(), data(), newSize < mSize ? newSize : mSize);
        release();
    }
    return sb;
}

SharedBuffer* SharedBuffer::attemptEdit() const {
    return onlyOwner() ? const_cast<SharedBuffer*>(this) : nullptr;
}

SharedBuffer* SharedBuffer::reset(size_t newSize) const {
    SharedBuffer* sb = alloc(newSize);
    // Released only once the new block exists, so on failure the caller still holds the old one.
    if (sb) release();
    return sb;
}

}  // namespace mirado
