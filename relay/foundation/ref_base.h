// RefBase: the base of every reference-counted object of the relay (threads, loopers,
// handlers, messages, byte buffers and most network and P2P classes), with its count
// block RefBase::weakref_type, and the weak pointer WeakPtr<T>.
//
// Rules the rest of the relay relies on: an object put into an sp stays alive while any
// sp to it exists and is deleted, through its virtual destructor, when the last one goes
// (onFirstRef runs when the first sp is made). A WeakPtr never keeps an object alive;
// WeakPtr::toStrong gives a null sp once the object is gone, and promotes an object that
// never had a strong reference to a strong count of 1 (without onFirstRef).
//
// Counts change only through atomic operations, so any thread may take and drop
// references. An sp or WeakPtr variable itself is not thread-safe. Misuse of the counts
// (dropping more references than taken) is reported as a failed check with the tag
// "RefBase"; the operation then does nothing further.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/foundation/strong_pointer.h"

namespace mirado {

class ReferenceRenamer {
  public:
    virtual ~ReferenceRenamer() = default;
    virtual void operator()(size_t index) const = 0;
};

class RefBase {
  public:
    // The strong count of an object that has never been strongly referenced.
    static constexpr int32_t INITIAL_STRONG_VALUE = 1 << 28;

    enum { OBJECT_LIFETIME_STRONG = 0x0000, OBJECT_LIFETIME_WEAK = 0x0001 };
    enum { FIRST_INC_STRONG = 0x0001 };

    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    void forceIncStrong(const void* id) const;
    int32_t getStrongCount() const;

    class weakref_type {
      public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Turns a weak reference into an additional strong one while the object lives;
        // false (and nothing held) once it is gone.
        bool attemptIncStrong(const void* id);
        bool attemptIncWeak(const void* id);
        int32_t getWeakCount() const;
        // The object's strong count, readable while this block lives (also after the
        // object is gone, when it is 0); INITIAL_STRONG_VALUE before the first one.
        int32_t getStrongCount() const;
        void printRefs() const {}
        void trackMe(bool, bool) {}
    };

    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

    // Present for completeness; nothing in the relay tracks references.
    static void renameRefs(size_t, const ReferenceRenamer&) {}
    static void renameRefId(weakref_type*, const void*, const void*) {}
    static void renameRefId(RefBase*, const void*, const void*) {}

  protected:
    RefBase();
    virtual ~RefBase();

    void extendObjectLifetime(int32_t mode);

    virtual void onFirstRef() {}
    virtual void onLastStrongRef(const void* /*id*/) {}
    virtual bool onIncStrongAttempted(uint32_t flags, const void* /*id*/) {
        return (flags & FIRST_INC_STRONG) != 0;
    }
    virtual void onLastWeakRef(const void* /*id*/) {}

  public:
    class weakref_impl;  // The count block's fields; private to ref_base.cpp.

  private:
    friend class weakref_type;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// A weak reference to a RefBase-derived T.
template <typename T>
class WeakPtr {
  public:
    WeakPtr() = default;
    WeakPtr(T* other) : ptr_(other), refs_(other ? other->createWeak(this) : nullptr) {}
    WeakPtr(const sp<T>& other) : WeakPtr(other.get()) {}
    WeakPtr(const WeakPtr& other) : ptr_(other.ptr_), refs_(other.refs_) {
        if (refs_) refs_->incWeak(this);
    }
    ~WeakPtr() {
        if (refs_) refs_->decWeak(this);
    }
    WeakPtr& operator=(const WeakPtr& other) {
        if (other.refs_) other.refs_->incWeak(this);
        release();
        ptr_ = other.ptr_;
        refs_ = other.refs_;
        return *this;
    }
    WeakPtr& operator=(T* other) { return *this = WeakPtr(other); }
    WeakPtr& operator=(const sp<T>& other) { return *this = WeakPtr(other.get()); }

    // A strong pointer to the object while it lives, else a null sp.
    sp<T> toStrong() const {
        if (ptr_ && refs_->attemptIncStrong(this)) return sp<T>::adoptReference(ptr_);
        return sp<T>();
    }

    void clear() {
        release();
        ptr_ = nullptr;
        refs_ = nullptr;
    }
    // The address held, for comparison only; the object may be gone.
    T* unsafe_get() const { return ptr_; }
    // The count block, for reading the counts; null for an empty pointer.
    RefBase::weakref_type* get_refs() const { return refs_; }
    bool operator==(const WeakPtr& other) const { return ptr_ == other.ptr_; }

  private:
    void release() {
        if (refs_) refs_->decWeak(this);
    }

    T* ptr_ = nullptr;
    RefBase::weakref_type* refs_ = nullptr;
};

}  // namespace mirado
