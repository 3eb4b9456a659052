// Typed item operations behind the untyped vectors (VectorImpl): construction,
// destruction, copying and moving of n items in raw storage, and the comparison used by
// the sorted containers. Only the vector templates call these.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "relay/foundation/ref_base.h"

namespace mirado {

// Items whose bytes may be shifted to a new place without running any code: strong
// pointers (a move keeps the count unchanged).
template <typename T>
struct trait_relocatable_by_bytes {
    static constexpr bool value = false;
};
template <typename T>
struct trait_relocatable_by_bytes<sp<T>> {
    static constexpr bool value = true;
};

template <typename T>
void construct_type(T* p, size_t n) {
    while (n--) new (p++) T;
}

template <typename T>
void destroy_type(T* p, size_t n) {
    while (n--) (p++)->~T();
}

template <typename T>
void copy_type(T* d, const T* s, size_t n) {
    while (n--) new (d++) T(*s++);
}

template <typename T>
void splat_type(T* where, const T* what, size_t n) {
    while (n--) new (where++) T(*what);
}

class SpRenamer : public ReferenceRenamer {
  public:
    void operator()(size_t) const override {}
};

// Moves n items to a higher address (the ranges may overlap), last item first.
template <typename T>
void move_forward_type(T* d, const T* s, size_t n) {
    if constexpr (trait_relocatable_by_bytes<T>::value) {
        memmove(static_cast<void*>(d), static_cast<const void*>(s), n * sizeof(T));
        RefBase::renameRefs(n, SpRenamer());
    } else {
        d += n;
        s += n;
        while (n--) {
            --d;
            --s;
            new (d) T(*s);
            s->~T();
        }
    }
}

// Moves n items to a lower address (the ranges may overlap), first item first.
template <typename T>
void move_backward_type(T* d, const T* s, size_t n) {
    if constexpr (trait_relocatable_by_bytes<T>::value) {
        memmove(static_cast<void*>(d), static_cast<const void*>(s), n * sizeof(T));
        RefBase::renameRefs(n, SpRenamer());
    } else {
        while (n--) {
            new (d) T(*s);
            s->~T();
            ++d;
            ++s;
        }
    }
}

// Negative, 0 or positive as lhs sorts before, equal to or after rhs. Integers compare
// numerically; String8 provides its own byte-order overload.
template <typename T>
int compare_type(const T& lhs, const T& rhs) {
    return (lhs < rhs) ? -1 : (rhs < lhs) ? 1 : 0;
}

// A key with its value; sorted containers order pairs by key alone.
template <typename KEY, typename VALUE>
struct key_value_pair_t {
    KEY key;
    VALUE value;
    key_value_pair_t() : key(), value() {}
    key_value_pair_t(const key_value_pair_t& o) : key(o.key), value(o.value) {}
    key_value_pair_t& operator=(const key_value_pair_t& o) {
        key = o.key;
        value = o.value;
        return *this;
    }
    key_value_pair_t(const KEY& k, const VALUE& v) : key(k), value(v) {}
    explicit key_value_pair_t(const KEY& k) : key(k), value() {}
    int compare(const key_value_pair_t& o) const { return compare_type(key, o.key); }
};

template <typename K, typename V>
int compare_type(const key_value_pair_t<K, V>& lhs, const key_value_pair_t<K, V>& rhs) {
    return lhs.compare(rhs);
}

}  // namespace mirado
