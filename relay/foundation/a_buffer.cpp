/*
 * Manages a block of bytes that is either allocated here or borrowed, with mOwnsData deciding
 * whether the destructor frees it. The valid range starts as the whole capacity and changes only
 * through setRange, which checks it first. The buffer may also hold a farewell message, a meta
 * message and one reference to an outside buffer object.
 */
#include "relay/foundation/a_buffer.h"

#include <cstdlib>
#include <cstring>

#include "relay/foundation/a_message.h"
#include "relay/foundation/a_string.h"

namespace mirado {
namespace {
constexpr char kSource[] = "libstagefright/foundation/ABuffer";
}

// The initialisers rely on the members' declaration order: mData is set before mCapacity reads it,
// and mCapacity before mRangeLength. A failed allocation thus gives capacity and range 0.
ABuffer::ABuffer(size_t capacity)
    : mData(capacity ? calloc(1, capacity) : nullptr),
      mCapacity(mData ? capacity : 0),
      mRangeOffset(0),
      mRangeLength(mCapacity),
      mOwnsData(true) {
    if (capacity && !mData) reportCheckFailed("", kSource, 42, "mData != NULL");
}

ABuffer::ABuffer(void* data, size_t capacity)
    : mData(data),
      mCapacity(data ? capacity : 0),
      mRangeOffset(0),
      mRangeLength(mCapacity),
      mOwnsData(false) {}

sp<ABuffer> ABuffer::CreateAsCopy(const void* data, size_t capacity) {
    sp<ABuffer> result = new ABuffer(capacity);
    // The capacity differs from the request when the allocation failed, and then nothing may be
    // copied. Null data leaves the new buffer zeroed.
    if (data && result->capacity() == capacity) memcpy(result->base(), data, capacity);
    return result;
}

ABuffer::~ABuffer() {
    if (mOwnsData) free(mData);
    mData = nullptr;
    // Posted after the storage is gone, so the message tells its receiver that borrowed memory is
    // no longer used by this buffer.
    if (mFarewell) mFarewell->post();
    if (mMediaBufferBase) mMediaBufferBase->release();
}

void ABuffer::setFarewellMessage(const sp<AMessage>& msg) {
    mFarewell = msg;
}

bool ABuffer::setRange(size_t offset, size_t size) {
    bool ok = true;
    if (offset > mCapacity) {
        reportCompareFailed("", kSource, 70, "LE", "offset", "mCapacity",
                            Compare_LE(offset, mCapacity));
        ok = false;
    }
    // Compared without the sum, which could wrap around.
    if (offset > mCapacity || size > mCapacity - offset) {
        // An offset beyond the capacity fails this check too, so offset 101 with size 0 on 100
        // bytes logs both failures.
        reportCompareFailed("", kSource, 71, "LE", "offset + size", "mCapacity",
                            Compare_LE(offset + size, mCapacity));
        ok = false;
    }
    if (!ok) return false;
    mRangeOffset = offset;
    mRangeLength = size;
    return true;
}

sp<AMessage> ABuffer::meta() {
    if (!mMeta) mMeta = new AMessage(0, 0);
    return mMeta;
}

MediaBufferBase* ABuffer::getMediaBufferBase() {
    // The caller receives a reference of its own and has to release it.
    if (mMediaBufferBase) mMediaBufferBase->add_ref();
    return mMediaBufferBase;
}

void ABuffer::setMediaBufferBase(MediaBufferBase* mediaBuffer) {
    if (mMediaBufferBase) mMediaBufferBase->release();
    // No add_ref here: the buffer takes over the caller's reference and releases it on replacement
    // or destruction.
    mMediaBufferBase = mediaBuffer;
}

}  // namespace mirado
