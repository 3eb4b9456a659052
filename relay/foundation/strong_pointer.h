// sp<T>: the strong pointer through which reference-counted objects (RefBase) are held.
// The object lives while any sp to it exists and is deleted when the last one goes.
// T needs incStrong(const void*) and decStrong(const void*). One sp variable must not
// be assigned by two threads at once; objects cross threads by copying sp values.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace mirado {

template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* other) : ptr_(other) {
        if (ptr_) ptr_->incStrong(this);
    }
    sp(const sp& other) : ptr_(other.ptr_) {
        if (ptr_) ptr_->incStrong(this);
    }
    sp(sp&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    template <typename U>
    sp(U* other) : ptr_(other) {
        if (ptr_) ptr_->incStrong(this);
    }
    template <typename U>
    sp(const sp<U>& other) : ptr_(other.get()) {
        if (ptr_) ptr_->incStrong(this);
    }
    template <typename U>
    sp(sp<U>&& other) noexcept : ptr_(other.get()) {
        other.forgetWithoutRelease();
    }
    ~sp() {
        if (ptr_) ptr_->decStrong(this);
    }

    // The new object gains its reference before the old one loses its, so assigning
    // an object to the sp that already holds it never frees it.
    sp& operator=(const sp& other) { return assign(other.ptr_); }
    sp& operator=(T* other) { return assign(other); }
    template <typename U>
    sp& operator=(const sp<U>& other) {
        return assign(other.get());
    }
    template <typename U>
    sp& operator=(U* other) {
        return assign(other);
    }
    sp& operator=(sp&& other) noexcept {
        if (this != &other) {
            T* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    void clear() {
        T* old = ptr_;
        ptr_ = nullptr;
        if (old) old->decStrong(this);
    }

    T* get() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Hands over a strong reference that the caller has already taken (used by
    // WeakPtr::toStrong, which takes it while promoting).
    static sp adoptReference(T* object) {
        sp result;
        result.ptr_ = object;
        return result;
    }
    // Forgets the pointer without dropping its reference (for moves between sp types).
    void forgetWithoutRelease() { ptr_ = nullptr; }

  private:
    sp& assign(T* other) {
        if (other) other->incStrong(this);
        T* old = ptr_;
        ptr_ = other;
        if (old) old->decStrong(this);
        return *this;
    }

    T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) {
    return a.get() == b;
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T, typename U>
auto operator<=>(const sp<T>& a, const sp<U>& b) {
    return std::compare_three_way()(static_cast<const void*>(a.get()),
                                    static_cast<const void*>(b.get()));
}
template <typename T, typename U>
auto operator<=>(const sp<T>& a, const U* b) {
    return std::compare_three_way()(static_cast<const void*>(a.get()), static_cast<const void*>(b));
}

}  // namespace mirado
