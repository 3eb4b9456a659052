// ABuffer: a reference-counted block of bytes with a capacity and a range (offset and
// length) that marks the valid bytes. Packets are built in one and read into one.
//
// The storage an ABuffer allocates is zero-filled, so no stale heap bytes can reach the
// wire; when it cannot be allocated the buffer has capacity 0 (a failed check is
// logged). setRange refuses ranges outside the capacity (failed check, range kept).
// The bytes and the range are written by one thread at a time; the reference count is
// the only state shared safely between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/foundation/ref_base.h"

namespace mirado {

struct AMessage;

// An outside buffer object an ABuffer may stand for.
class MediaBufferBase {
  public:
    virtual void release() = 0;
    virtual void add_ref() = 0;

  protected:
    virtual ~MediaBufferBase() = default;
};

struct ABuffer : public RefBase {
    // Allocates `capacity` zeroed bytes; the range is the whole capacity.
    explicit ABuffer(size_t capacity);
    // Wraps memory that the caller keeps alive and frees; the range is the whole capacity.
    ABuffer(void* data, size_t capacity);

    // A new owning buffer holding a copy of the bytes.
    static sp<ABuffer> CreateAsCopy(const void* data, size_t capacity);

    // Posted (delay 0) when the buffer is destroyed.
    void setFarewellMessage(const sp<AMessage>& msg);

    uint8_t* base() { return static_cast<uint8_t*>(mData); }
    uint8_t* data() { return base() + mRangeOffset; }
    size_t capacity() const { return mCapacity; }
    size_t size() const { return mRangeLength; }
    size_t offset() const { return mRangeOffset; }

    // Requires offset <= capacity and offset + size <= capacity; otherwise the failed
    // check is logged and the old range kept. Returns whether the range was taken.
    bool setRange(size_t offset, size_t size);

    void setInt32Data(int32_t data) { mInt32Data = data; }
    int32_t int32Data() const { return mInt32Data; }

    // The buffer's meta message, made (code 0, target 0) on first use.
    sp<AMessage> meta();

    MediaBufferBase* getMediaBufferBase();
    void setMediaBufferBase(MediaBufferBase* mediaBuffer);

  protected:
    ~ABuffer() override;

  private:
    sp<AMessage> mFarewell;
    sp<AMessage> mMeta;
    MediaBufferBase* mMediaBufferBase = nullptr;
    void* mData;
    size_t mCapacity;
    size_t mRangeOffset;
    size_t mRangeLength;
    int32_t mInt32Data = 0;
    bool mOwnsData;

    ABuffer(const ABuffer&) = delete;
    ABuffer& operator=(const ABuffer&) = delete;
};

}  // namespace mirado
