// KeyedVector<K, V>: a map from K to V kept as a SortedVector of key_value_pair_t in key
// order (numbers numerically, String8 in byte order), looked up by binary search.
// DefaultKeyedVector<K, V> answers a default value for a missing key.
//
// Positions run in key order from 0 to size() - 1. A read at a position not below
// size() is reported with the caller's tag (the base name and line of the source that
// called the accessor, "dns_resolver.cpp:120") and reads a default-constructed item
// instead of memory outside the storage. Lookups of missing keys return ERR_NOT_FOUND; insertions
// that cannot grow the storage return ERR_NO_MEMORY. No locks: one thread, or the
// owner's lock.
#pragma once

#include <cstdio>
#include <cstring>
#include <source_location>

#include "relay/foundation/mir_log.h"
#include "relay/foundation/sorted_vector.h"
#include "relay/foundation/type_helpers.h"

namespace mirado {

template <typename KEY, typename VALUE>
class KeyedVector {
  public:
    typedef KEY key_type;
    typedef VALUE value_type;

    KeyedVector() = default;
    virtual ~KeyedVector() = default;

    void clear() { mVector.clear(); }
    size_t size() const { return mVector.size(); }
    bool isEmpty() const { return mVector.isEmpty(); }
    size_t capacity() const { return mVector.capacity(); }
    ssize_t setCapacity(size_t size) { return mVector.setCapacity(size); }

    bool isIdenticalTo(const KeyedVector& rhs) const {
        return mVector.array() == rhs.mVector.array();
    }

    // Position of the key, or ERR_NOT_FOUND.
    ssize_t indexOfKey(const KEY& key) const { return mVector.indexOf(Pair(key)); }

    // The value for a key that must be present (look it up first); a missing key reads
    // a default value.
    const VALUE& valueFor(const KEY& key) const {
        ssize_t i = indexOfKey(key);
        if (i < 0) {
            __mir_log_assert("i<0", "KeyedVector", "%s: key not found", __PRETTY_FUNCTION__);
            return outOfRangeItem<VALUE>();
        }
        return mVector.itemAt(i).value;
    }
    VALUE& editValueFor(const KEY& key) {
        ssize_t i = indexOfKey(key);
        if (i < 0) {
            __mir_log_assert("i<0", "KeyedVector", "%s: key not found", __PRETTY_FUNCTION__);
            return outOfRangeItem<VALUE>();
        }
        return mVector.editItemAt(i).value;
    }

    // `caller` is the call site, for the report's tag; callers leave it out.
    const VALUE& valueAt(size_t index,
                         std::source_location caller = std::source_location::current()) const {
        if (!inRange(index, __PRETTY_FUNCTION__, caller)) return outOfRangeItem<VALUE>();
        return mVector.itemAt(index).value;
    }
    const KEY& keyAt(size_t index,
                     std::source_location caller = std::source_location::current()) const {
        if (!inRange(index, __PRETTY_FUNCTION__, caller)) return outOfRangeItem<KEY>();
        return mVector.itemAt(index).key;
    }
    VALUE& editValueAt(size_t index,
                       std::source_location caller = std::source_location::current()) {
        if (!inRange(index, __PRETTY_FUNCTION__, caller)) return outOfRangeItem<VALUE>();
        return mVector.editItemAt(index).value;
    }

    // Adds the pair, or gives an existing key the new value at its old position.
    // Returns the position or ERR_NO_MEMORY.
    ssize_t add(const KEY& key, const VALUE& value) { return mVector.add(Pair(key, value)); }
    ssize_t replaceValueFor(const KEY& key, const VALUE& value) {
        Pair pair(key, value);
        mVector.remove(pair);
        return mVector.add(pair);
    }
    ssize_t replaceValueAt(size_t index, const VALUE& item) {
        if (index >= size()) return ERR_BAD_INDEX;
        mVector.editItemAt(index).value = item;
        return static_cast<ssize_t>(index);
    }
    // Former position of the key, or ERR_NOT_FOUND.
    ssize_t removeItem(const KEY& key) { return mVector.remove(Pair(key)); }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        return mVector.removeItemsAt(index, count);
    }

  private:
    typedef key_value_pair_t<KEY, VALUE> Pair;

    bool inRange(size_t index, const char* accessor, const std::source_location& caller) const {
        if (index < size()) return true;
        const char* file = caller.file_name();
        if (const char* slash = strrchr(file, '/')) file = slash + 1;
        char tag[128];
        snprintf(tag, sizeof tag, "%s:%u", file, static_cast<unsigned>(caller.line()));
        __mir_log_assert("index>=size()", tag, "%s: index=%u out of range (%u)", accessor,
                         static_cast<unsigned>(index), static_cast<unsigned>(size()));
        return false;
    }

    SortedVector<Pair> mVector;
};

template <typename KEY, typename VALUE>
class DefaultKeyedVector : public KeyedVector<KEY, VALUE> {
  public:
    explicit DefaultKeyedVector(const VALUE& defValue = VALUE()) : mDefault(defValue) {}

    // The value for the key, or the default value when the key is absent.
    const VALUE& valueFor(const KEY& key) const {
        ssize_t i = this->indexOfKey(key);
        return i >= 0 ? this->valueAt(i) : mDefault;
    }
    void setDefaultValue(const VALUE& v) { mDefault = v; }
    const VALUE& getDefaultValue() const { return mDefault; }

  private:
    VALUE mDefault;
};

}  // namespace mirado
