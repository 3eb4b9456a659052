// Vector<T>: a growable array of T in copy-on-write storage (see vector_impl.h for the
// growth rules, the failure results and the thread rules). Copies share storage until
// one of them writes. Reads take an index below size(); an index out of range is
// reported with the tag "Vector" and reads a default-constructed item instead of memory
// outside the storage.
#pragma once

#include "relay/foundation/typed_vector_impl.h"
#include "relay/foundation/vector_impl.h"

namespace mirado {

template <typename TYPE>
class Vector : private TypedVectorImpl<TYPE, VectorImpl> {
    typedef TypedVectorImpl<TYPE, VectorImpl> Impl;

  public:
    typedef TYPE value_type;

    Vector() = default;
    Vector(const Vector& rhs) : Impl(rhs) {}
    Vector& operator=(const Vector& rhs) {
        VectorImpl::operator=(rhs);
        return *this;
    }

    using Impl::array;
    using Impl::capacity;
    using Impl::clear;
    using Impl::editItemAt;
    using Impl::isEmpty;
    using Impl::itemAt;
    using Impl::resize;
    using Impl::setCapacity;
    using Impl::size;

    TYPE* editArray() { return static_cast<TYPE*>(this->editArrayImpl()); }
    const TYPE& operator[](size_t index) const { return itemAt(index); }
    const TYPE& top() const { return itemAt(size() - 1); }
    TYPE& editTop() { return editItemAt(size() - 1); }

    ssize_t insertVectorAt(const Vector& vector, size_t index) {
        return VectorImpl::insertVectorAt(vector, index);
    }
    ssize_t appendVector(const Vector& vector) { return VectorImpl::appendVector(vector); }
    ssize_t insertArrayAt(const TYPE* array, size_t index, size_t length) {
        return VectorImpl::insertArrayAt(array, index, length);
    }
    ssize_t appendArray(const TYPE* array, size_t length) {
        return VectorImpl::appendArray(array, length);
    }
    ssize_t insertAt(const TYPE& item, size_t index, size_t numItems = 1) {
        return VectorImpl::insertAt(&item, index, numItems);
    }
    ssize_t insertAt(size_t index, size_t numItems = 1) {
        return VectorImpl::insertAt(index, numItems);
    }
    void pop() { VectorImpl::pop(); }
    void push() { VectorImpl::push(); }
    void push(const TYPE& item) { VectorImpl::push(&item); }
    ssize_t add() { return VectorImpl::add(); }
    ssize_t add(const TYPE& item) { return VectorImpl::add(&item); }
    ssize_t replaceAt(size_t index) { return VectorImpl::replaceAt(index); }
    ssize_t replaceAt(const TYPE& item, size_t index) {
        return VectorImpl::replaceAt(&item, index);
    }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        return VectorImpl::removeItemsAt(index, count);
    }
    ssize_t removeAt(size_t index) { return removeItemsAt(index); }

    typedef int (*compar_t)(const TYPE* lhs, const TYPE* rhs);
    status_t sort(compar_t cmp) {
        return VectorImpl::sort(reinterpret_cast<VectorImpl::compar_t>(cmp));
    }

    const TYPE* begin() const { return array(); }
    const TYPE* end() const { return array() + size(); }

    // The untyped base, for SortedVector::merge.
    const VectorImpl& impl() const { return *this; }
};

}  // namespace mirado
