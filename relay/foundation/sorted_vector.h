// SortedVector<T>: a Vector kept in ascending order by compare_type (numbers
// numerically, String8 in byte order), with binary search; equal items never coexist.
// Failure results and thread rules as for Vector (vector_impl.h).
#pragma once

#include "relay/foundation/typed_vector_impl.h"
#include "relay/foundation/vector.h"
#include "relay/foundation/vector_impl.h"

namespace mirado {

template <typename TYPE>
class SortedVector : private TypedVectorImpl<TYPE, SortedVectorImpl> {
    typedef TypedVectorImpl<TYPE, SortedVectorImpl> Impl;

  public:
    typedef TYPE value_type;

    SortedVector() = default;
    SortedVector(const SortedVector& rhs) : Impl(rhs) {}
    SortedVector& operator=(const SortedVector& rhs) {
        SortedVectorImpl::operator=(rhs);
        return *this;
    }

    using Impl::array;
    using Impl::capacity;
    using Impl::isEmpty;
    using Impl::itemAt;
    using Impl::setCapacity;
    using Impl::size;
    void clear() { VectorImpl::clear(); }

    const TYPE& operator[](size_t index) const { return itemAt(index); }
    // Writable access for callers that keep the order (the value half of a key pair).
    TYPE& editItemAt(size_t index) { return Impl::editItemAt(index); }

    // Index of an equal item, or ERR_NOT_FOUND.
    ssize_t indexOf(const TYPE& item) const { return SortedVectorImpl::indexOf(&item); }
    size_t orderOf(const TYPE& item) const { return SortedVectorImpl::orderOf(&item); }

    ssize_t add(const TYPE& item) { return SortedVectorImpl::add(&item); }
    ssize_t merge(const Vector<TYPE>& vector) { return SortedVectorImpl::merge(vector.impl()); }
    ssize_t merge(const SortedVector& vector) {
        return SortedVectorImpl::merge(static_cast<const SortedVectorImpl&>(vector));
    }
    ssize_t remove(const TYPE& item) { return SortedVectorImpl::remove(&item); }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        return VectorImpl::removeItemsAt(index, count);
    }
    ssize_t removeAt(size_t index) { return removeItemsAt(index); }

  protected:
    int do_compare(const void* lhs, const void* rhs) const override {
        return compare_type(*static_cast<const TYPE*>(lhs), *static_cast<const TYPE*>(rhs));
    }
};

}  // namespace mirado
