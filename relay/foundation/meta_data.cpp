/*
 * Keeps values as tagged raw bytes under 32-bit keys. Every setter ends in typed_data::setData,
 * which holds small values inside the item and larger ones in a heap block that the item owns. The
 * fixed-size finders go through findFixed, which checks type and size before it copies the value
 * out. findData and findCString instead give pointers into the item itself.
 */
#include "relay/foundation/meta_data.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/foundation/a_string.h"
#include "relay/foundation/hexdump.h"
#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {

constexpr char kTag[] = "MetaData";
constexpr char kSource[] = "libstagefright/MetaData";
// Values up to this size are dumped in hexadecimal after their type line.
constexpr size_t kDumpedBytes = 48;

// Copies the value out of an item's bytes when they are exactly its size.
template <typename T>
bool valueOfSize(const void* data, size_t size, T* value) {
    // memcpy works at any alignment of the stored bytes, which a cast and read would not.
    if (size != sizeof(T)) return false;
    memcpy(value, data, sizeof(T));
    return true;
}

void fourccText(uint32_t code, char out[5]) {
    // The most significant byte comes first: 0x6d696d65 gives "mime". A zero byte in the code ends
    // the text early.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(code >> (24 - 8 * i));
    out[4] = '\0';
}

}  // namespace

// Makes a copy of the bytes, so that each item frees its own block. setData begins with clear(),
// so the members must already have valid initial values here.
MetaData::typed_data::typed_data(const typed_data& other) {
    setData(other.mType, other.storage(), other.mSize);
}

MetaData::typed_data& MetaData::typed_data::operator=(const typed_data& other) {
    // Without this test, self-assignment would clear the value before copying from it.
    if (this != &other) setData(other.mType, other.storage(), other.mSize);
    return *this;
}

MetaData::typed_data::~typed_data() {
    clear();
}

void MetaData::typed_data::clear() {
    // The heap test has to run while the members still describe the old value; after the resets
    // below the block would be lost.
    if (usesHeap()) free(mStorage.ext_data);
    mStorage.ext_data = nullptr;
    mType = 0;
    mSize = 0;
}

// data must not point into this item's current value, for instance a pointer obtained from
// getData, because clear() discards that value before the copy.
void MetaData::typed_data::setData(uint32_t type, const void* data, size_t size) {
    clear();
    void* target = &mStorage;
    if (size > sizeof mStorage.reservoir) {
        target = malloc(size);
        // Type and size are set only once there is room for the bytes, so a failed allocation
        // leaves the item with type 0 and size 0.
        if (!MIR_CHECK(target, kTag, "Unable to allocate %zu bytes", size)) return;
        mStorage.ext_data = target;
    }
    mType = type;
    mSize = size;
    // With size 0 data isn't touched and may be null.
    if (size) memcpy(target, data, size);
}

void MetaData::typed_data::getData(uint32_t* type, const void** data, size_t* size) const {
    *type = mType;
    *size = mSize;
    *data = storage();
}

// Writes at most capacity bytes, cutting longer text. A case that breaks out of the switch falls
// to the dump at the end.
void MetaData::typed_data::asString(char* text, size_t capacity) const {
    const void* data = storage();
    switch (mType) {
        case TYPE_NONE:
            snprintf(text, capacity, "no type, size %zu)", mSize);
            return;
        case TYPE_C_STRING:
            // Reads up to the terminating zero, which setCString stores with the text.
            snprintf(text, capacity, "(char*) %s", static_cast<const char*>(data));
            return;
        // A fixed-size type is read only when the item holds exactly that many bytes;
        // anything else is dumped as unknown below, within its size.
        case TYPE_INT32: {
            int32_t value;
            if (!valueOfSize(data, mSize, &value)) break;
            snprintf(text, capacity, "(int32_t) %d", value);
            return;
        }
        case TYPE_INT64: {
            int64_t value;
            if (!valueOfSize(data, mSize, &value)) break;
            snprintf(text, capacity, "(int64_t) %" PRId64, value);
            return;
        }
        case TYPE_FLOAT: {
            float value;
            if (!valueOfSize(data, mSize, &value)) break;
            snprintf(text, capacity, "(float) %f", static_cast<double>(value));
            return;
        }
        case TYPE_POINTER: {
            void* value;
            if (!valueOfSize(data, mSize, &value)) break;
            snprintf(text, capacity, "(void*) %p", value);
            return;
        }
        case TYPE_RECT: {
            Rect r;
            if (!valueOfSize(data, mSize, &r)) break;
            snprintf(text, capacity, "Rect(%d, %d, %d, %d)", r.mLeft, r.mTop, r.mRight, r.mBottom);
            return;
        }
        default:
            break;
    }
    int n = snprintf(text, capacity, "(unknown type %d, size %zu)", static_cast<int>(mType), mSize);
    // n is the length the full line needs. The dump is appended only if that line fitted, since
    // otherwise text + n would lie outside the buffer and capacity - n would wrap.
    if (mSize <= kDumpedBytes && n >= 0 && static_cast<size_t>(n) < capacity) {
        AString dump;
        hexdump(data, mSize, 0, &dump);
        snprintf(text + n, capacity - n, "\n%s", dump.c_str());
    }
}

// RefBase is built afresh, so the copy doesn't take over the reference count of the source.
MetaData::MetaData(const MetaData& other) : RefBase(), mItems(other.mItems) {}

// Returns true if the key already had a value and false if it was new, so false alone doesn't mean
// failure.
bool MetaData::setData(uint32_t key, uint32_t type, const void* data, size_t size) {
    ssize_t i = mItems.indexOfKey(key);
    const bool replaced = i >= 0;
    if (!replaced) {
        // An empty item is added first and filled in place, which spares copying the value through
        // a temporary.
        i = mItems.add(key, typed_data());
        if (i < 0) return false;
    }
    mItems.editValueAt(static_cast<size_t>(i)).setData(type, data, size);
    return replaced;
}

// The pointer returned is borrowed. It ends when the key is set again or removed, and a small
// value, lying in the item itself, also moves whenever the items do.
bool MetaData::findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const {
    const ssize_t i = mItems.indexOfKey(key);
    if (i < 0) return false;
    mItems.valueAt(static_cast<size_t>(i)).getData(type, data, size);
    return true;
}

bool MetaData::remove(uint32_t key) {
    const ssize_t i = mItems.indexOfKey(key);
    if (i < 0) return false;
    mItems.removeItemsAt(static_cast<size_t>(i));
    return true;
}

bool MetaData::setCString(uint32_t key, const char* value) {
    // The terminating zero is stored too, so "abc" takes 4 bytes. value must not be null.
    return setData(key, TYPE_C_STRING, value, strlen(value) + 1);
}
bool MetaData::setInt32(uint32_t key, int32_t value) {
    return setData(key, TYPE_INT32, &value, sizeof value);
}
bool MetaData::setInt64(uint32_t key, int64_t value) {
    return setData(key, TYPE_INT64, &value, sizeof value);
}
bool MetaData::setFloat(uint32_t key, float value) {
    return setData(key, TYPE_FLOAT, &value, sizeof value);
}
bool MetaData::setPointer(uint32_t key, void* value) {
    // Stores the address itself, not what it points to; the item never frees that object.
    return setData(key, TYPE_POINTER, &value, sizeof value);
}
bool MetaData::setRect(uint32_t key, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    const Rect r{left, top, right, bottom};
    return setData(key, TYPE_RECT, &r, sizeof r);
}

bool MetaData::findCString(uint32_t key, const char** value) const {
    uint32_t type;
    const void* data;
    size_t size;
    if (!findData(key, &type, &data, &size) || type != TYPE_C_STRING) return false;
    *value = static_cast<const char*>(data);
    return true;
}

// A value of another type counts as missing, without a report; a right type with a wrong size is
// reported. out is written only on success, and line serves the report alone.
bool MetaData::findFixed(uint32_t key, uint32_t wanted, void* out, size_t expected,
                         int line) const {
    uint32_t type;
    const void* data;
    size_t size;
    if (!findData(key, &type, &data, &size) || type != wanted) return false;
    if (size != expected) {
        reportCompareFailed(kTag, kSource, line, "EQ", "size", "sizeof(*value)",
                            Compare_EQ(size, expected));
        return false;
    }
    memcpy(out, data, size);
    return true;
}

bool MetaData::findInt32(uint32_t key, int32_t* value) const {
    return findFixed(key, TYPE_INT32, value, sizeof *value, 117);
}
bool MetaData::findInt64(uint32_t key, int64_t* value) const {
    return findFixed(key, TYPE_INT64, value, sizeof *value, 132);
}
bool MetaData::findFloat(uint32_t key, float* value) const {
    return findFixed(key, TYPE_FLOAT, value, sizeof *value, 147);
}
bool MetaData::findPointer(uint32_t key, void** value) const {
    return findFixed(key, TYPE_POINTER, value, sizeof *value, 162);
}
bool MetaData::findRect(uint32_t key, int32_t* left, int32_t* top, int32_t* right,
                        int32_t* bottom) const {
    Rect r;
    // Read into a local, so the four outputs stay untouched when the lookup fails.
    if (!findFixed(key, TYPE_RECT, &r, sizeof r, 180)) return false;
    *left = r.mLeft, *top = r.mTop, *right = r.mRight, *bottom = r.mBottom;
    return true;
}

void MetaData::dumpToLog() const {
    // Runs from the last item to the first. Counting i down to 1 and using i - 1 keeps the
    // unsigned index from wrapping, also when there are no items.
    for (size_t i = mItems.size(); i > 0; --i) {
        char key[5];
        fourccText(mItems.keyAt(i - 1), key);
        char value[512];
        mItems.valueAt(i - 1).asString(value, sizeof value);
        MIR_LOGI(kTag, "%s: %s", key, value);
    }
}

}  // namespace mirado
