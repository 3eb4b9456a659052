// TypedVectorImpl<T, IMPL>: the typed item operations and the common read accessors
// that Vector and SortedVector lay over their untyped base (VectorImpl or
// SortedVectorImpl). Only those two templates use it.
#pragma once

#include "relay/foundation/type_helpers.h"

namespace mirado {

// The item returned by a read whose index is out of range: a fresh default item, so the
// read never touches memory outside the storage.
template <typename T>
T& outOfRangeItem() {
    thread_local T item;
    item = T();
    return item;
}

template <typename TYPE, typename IMPL>
class TypedVectorImpl : public IMPL {
  public:
    TypedVectorImpl() : IMPL(sizeof(TYPE), 0) {}
    TypedVectorImpl(const TypedVectorImpl& rhs) : IMPL(rhs) {}
    ~TypedVectorImpl() override { this->finish_vector(); }

    const TYPE* array() const { return static_cast<const TYPE*>(this->arrayImpl()); }

    const TYPE& itemAt(size_t index) const {
        const void* item = this->itemLocation(index);
        return item ? *static_cast<const TYPE*>(item) : outOfRangeItem<TYPE>();
    }
    TYPE& editItemAt(size_t index) {
        void* item = this->editItemLocation(index);
        return item ? *static_cast<TYPE*>(item) : outOfRangeItem<TYPE>();
    }

  protected:
    void do_construct(void* storage, size_t num) const override {
        construct_type(static_cast<TYPE*>(storage), num);
    }
    void do_destroy(void* storage, size_t num) const override {
        destroy_type(static_cast<TYPE*>(storage), num);
    }
    void do_copy(void* dest, const void* from, size_t num) const override {
        copy_type(static_cast<TYPE*>(dest), static_cast<const TYPE*>(from), num);
    }
    void do_splat(void* dest, const void* item, size_t num) const override {
        splat_type(static_cast<TYPE*>(dest), static_cast<const TYPE*>(item), num);
    }
    void do_move_forward(void* dest, const void* from, size_t num) const override {
        move_forward_type(static_cast<TYPE*>(dest), static_cast<const TYPE*>(from), num);
    }
    void do_move_backward(void* dest, const void* from, size_t num) const override {
        move_backward_type(static_cast<TYPE*>(dest), static_cast<const TYPE*>(from), num);
    }
};

}  // namespace mirado
