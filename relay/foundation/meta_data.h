// MetaData: a store of typed media values under four-character keys ('mime'), and the
// keys and type codes the conversions to and from AMessage use (media_conversions.h).
// Nothing in the relay makes one; it keeps the foundation's media helpers whole.
//
// Values are kept sorted by key. A value of up to 4 bytes lives inside its item, a larger
// one in a heap block the item owns; copying an item copies its value. A typed finder
// succeeds only when the stored type matches, and the int32, int64, float, pointer and
// rect finders also check the size (a mismatch is reported as a failed check and the
// finder returns false). No lock of its own: one thread, or the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/ref_base.h"

namespace mirado {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint8_t>(d);
}

// Keys of the media values.
enum : uint32_t {
    kKeyMIMEType = fourcc('m', 'i', 'm', 'e'),
    kKeyDuration = fourcc('d', 'u', 'r', 'a'),        // int64, microseconds
    kKeyBitRate = fourcc('b', 'r', 't', 'e'),         // int32
    kKeyIsSyncFrame = fourcc('s', 'y', 'n', 'c'),     // int32, non-zero for a sync frame
    kKeyChannelCount = fourcc('c', 'h', 'n', '#'),    // int32
    kKeySampleRate = fourcc('s', 'r', 'a', 't'),      // int32
    kKeyChannelMask = fourcc('c', 'h', 'n', 'm'),     // int32
    kKeyEncoderDelay = fourcc('e', 'n', 'c', 'd'),    // int32
    kKeyEncoderPadding = fourcc('e', 'n', 'c', 'p'),  // int32
    kKeyIsADTS = fourcc('a', 'd', 't', 's'),          // int32
    kKeyAACProfile = fourcc('a', 'a', 'c', 'p'),      // int32
    kKeyWidth = fourcc('w', 'i', 'd', 't'),           // int32
    kKeyHeight = fourcc('h', 'e', 'i', 'g'),          // int32
    kKeySARWidth = fourcc('s', 'a', 'r', 'w'),        // int32
    kKeySARHeight = fourcc('s', 'a', 'r', 'h'),       // int32
    kKeyColorFormat = fourcc('c', 'o', 'l', 'f'),     // int32
    kKeyCropRect = fourcc('c', 'r', 'o', 'p'),        // rect
    kKeyRotation = fourcc('r', 'o', 't', 'a'),        // int32, degrees
    kKeyMaxInputSize = fourcc('m', 'i', 'n', 'z'),    // int32
    kKeyTimeScale = fourcc('t', 's', 'c', 'l'),       // int32
    kKeyAVCC = fourcc('a', 'v', 'c', 'c'),            // raw AVC configuration record
    kKeyHVCC = fourcc('h', 'v', 'c', 'c'),            // raw HEVC configuration record
    kKeyESDS = fourcc('e', 's', 'd', 's'),            // raw elementary stream descriptor
    kKeyVorbisInfo = fourcc('v', 'i', 'n', 'f'),      // raw Vorbis identification header
    kKeyVorbisBooks = fourcc('v', 'b', 'o', 'k'),     // raw Vorbis setup header
    kKeyOpusHeader = fourcc('o', 'h', 'd', 'r'),      // raw Opus identification header
};

// Type codes of the values.
enum : uint32_t {
    TYPE_NONE = fourcc('n', 'o', 'n', 'e'),
    TYPE_C_STRING = fourcc('c', 's', 't', 'r'),
    TYPE_INT32 = fourcc('i', 'n', '3', '2'),
    TYPE_INT64 = fourcc('i', 'n', '6', '4'),
    TYPE_FLOAT = fourcc('f', 'l', 'o', 'a'),
    TYPE_POINTER = fourcc('p', 't', 'r', ' '),
    TYPE_RECT = fourcc('r', 'e', 'c', 't'),
};

class MetaData : public RefBase {
  public:
    struct Rect {
        int32_t mLeft, mTop, mRight, mBottom;
    };

    // One stored value: its type code, its size and its bytes.
    struct typed_data {
        typed_data() = default;
        typed_data(const typed_data& other);
        typed_data& operator=(const typed_data& other);
        ~typed_data();

        void setData(uint32_t type, const void* data, size_t size);
        void getData(uint32_t* type, const void** data, size_t* size) const;
        // The value as "(int32_t) 5" and the like, for dumpToLog.
        void asString(char* text, size_t capacity) const;
        // Whether the value lives in its own heap block.
        bool usesHeap() const { return mSize > sizeof mStorage.reservoir; }

      private:
        void clear();
        const void* storage() const { return usesHeap() ? mStorage.ext_data : &mStorage; }

        uint32_t mType = 0;
        size_t mSize = 0;
        union {
            void* ext_data;
            uint8_t reservoir[4];
            uint64_t align;
        } mStorage = {nullptr};
    };

    MetaData() = default;
    MetaData(const MetaData& other);
    MetaData& operator=(const MetaData&) = delete;

    void clear() { mItems.clear(); }
    // Stores a value; true when it replaced one stored under the same key.
    bool setData(uint32_t key, uint32_t type, const void* data, size_t size);
    bool findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const;
    bool hasData(uint32_t key) const { return mItems.indexOfKey(key) >= 0; }
    // True when a value was removed.
    bool remove(uint32_t key);

    bool setCString(uint32_t key, const char* value);
    bool setInt32(uint32_t key, int32_t value);
    bool setInt64(uint32_t key, int64_t value);
    bool setFloat(uint32_t key, float value);
    bool setPointer(uint32_t key, void* value);
    bool setRect(uint32_t key, int32_t left, int32_t top, int32_t right, int32_t bottom);

    bool findCString(uint32_t key, const char** value) const;
    bool findInt32(uint32_t key, int32_t* value) const;
    bool findInt64(uint32_t key, int64_t* value) const;
    bool findFloat(uint32_t key, float* value) const;
    bool findPointer(uint32_t key, void** value) const;
    bool findRect(uint32_t key, int32_t* left, int32_t* top, int32_t* right,
                  int32_t* bottom) const;

    // Every value, last key first, as "%s: %s" lines at priority 4 with the tag "MetaData".
    void dumpToLog() const;

  protected:
    ~MetaData() override = default;

  private:
    // The value of a fixed-size type, copied out when type and size match.
    bool findFixed(uint32_t key, uint32_t type, void* out, size_t size, int line) const;

    KeyedVector<uint32_t, typed_data> mItems;
};

}  // namespace mirado
