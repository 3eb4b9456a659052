/*
 * Counts references to an object in a separate block that holds a strong and a weak count. Taking
 * a strong reference also takes a weak one, so the block outlasts the object until the last
 * reference of either kind goes. With the default flags, decStrong deletes the object at strong
 * count 0 and decWeak frees the block at weak count 0. With OBJECT_LIFETIME_WEAK set, the object
 * lives until the last weak reference and its destructor frees the block.
 */
#include "relay/foundation/ref_base.h"

#include "relay/foundation/block_pool.h"
#include "relay/foundation/mir_atomic.h"
#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {
constexpr char kTag[] = "RefBase";
}

class RefBase::weakref_impl : public RefBase::weakref_type {
  public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    // Count blocks are made with every object and often freed on another thread.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    // Starts far above any real count, so that an object never strongly referenced can be told
    // from one whose last strong reference has gone, which reads 0.
    int32_t mStrong = INITIAL_STRONG_VALUE;
    int32_t mWeak = 0;
    RefBase* const mBase;
    int32_t mFlags = 0;
};

void* RefBase::weakref_impl::operator new(size_t size) {
    return PooledAllocation<weakref_impl>::allocate(size);
}

void RefBase::weakref_impl::operator delete(void* block, size_t size) {
    PooledAllocation<weakref_impl>::deallocate(block, size);
}

namespace {
// The downcast holds because the RefBase constructor creates each block as a weakref_impl.
RefBase::weakref_impl* impl(RefBase::weakref_type* refs) {
    return static_cast<RefBase::weakref_impl*>(refs);
}
const RefBase::weakref_impl* impl(const RefBase::weakref_type* refs) {
    return static_cast<const RefBase::weakref_impl*>(refs);
}
}  // namespace

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

// Decides whether the count block goes with the object. After an ordinary life the strong count is
// 0 and the flags are clear, so neither branch runs and the block is left for decWeak.
RefBase::~RefBase() {
    int32_t strong = mir_atomic_acquire_load(&mRefs->mStrong);
    if (strong == INITIAL_STRONG_VALUE) {
        // Never strongly referenced: nobody else will free the count block.
        delete mRefs;
    } else if ((mRefs->mFlags & OBJECT_LIFETIME_WEAK) &&
               mir_atomic_acquire_load(&mRefs->mWeak) == 0) {
        delete mRefs;
    }
    // Otherwise the last decWeak frees it.
}

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t old = mir_atomic_inc(&refs->mStrong);
    if (old <= 0) {
        __mir_log_assert("!(c > 0)", kTag, "incStrong() called on %p after last strong ref",
                         static_cast<void*>(refs));
        return;
    }
    if (old != INITIAL_STRONG_VALUE) return;
    // Removes the starting offset: 268435456 + 1 - 268435456 leaves 1. An atomic add, not a store
    // of 1, keeps references that other threads took since the increment.
    mir_atomic_add(-INITIAL_STRONG_VALUE, &refs->mStrong);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
    // Copied out because the object, and mRefs with it, may be deleted before the final decWeak.
    weakref_impl* const refs = mRefs;
    const int32_t old = mir_atomic_dec(&refs->mStrong);
    if (old <= 0) {
        __mir_log_assert("!(c >= 1)", kTag, "decStrong() called on %p too many times",
                         static_cast<void*>(refs));
    } else if (old == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        if ((refs->mFlags & OBJECT_LIFETIME_WEAK) == OBJECT_LIFETIME_STRONG) delete this;
    }
    // The count block is still valid: it holds the weak reference this strong one held.
    refs->decWeak(id);
}

// Accepts a strong count of 0, which incStrong rejects.
void RefBase::forceIncStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t old = mir_atomic_inc(&refs->mStrong);
    if (old == INITIAL_STRONG_VALUE) {
        mir_atomic_add(-INITIAL_STRONG_VALUE, &refs->mStrong);
        const_cast<RefBase*>(this)->onFirstRef();
    }
}

int32_t RefBase::getStrongCount() const {
    return mir_atomic_acquire_load(&mRefs->mStrong);
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

// Takes no reference, unlike createWeak, whose caller owes a decWeak.
RefBase::weakref_type* RefBase::getWeakRefs() const {
    return mRefs;
}

// Bits are added and never cleared, so a lifetime once extended stays extended.
void RefBase::extendObjectLifetime(int32_t mode) {
    mir_atomic_or(mode, &mRefs->mFlags);
}

RefBase* RefBase::weakref_type::refBase() const {
    return impl(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void* /*id*/) {
    weakref_impl* const refs = impl(this);
    const int32_t old = mir_atomic_inc(&refs->mWeak);
    if (old < 0) {
        __mir_log_assert("!(c >= 0)", kTag, "incWeak called on %p after last weak ref",
                         static_cast<void*>(refs));
    }
}

void RefBase::weakref_type::decWeak(const void* id) {
    weakref_impl* const refs = impl(this);
    const int32_t old = mir_atomic_dec(&refs->mWeak);
    if (old <= 0) {
        __mir_log_assert("!(c >= 1)", kTag, "decWeak called on %p too many times",
                         static_cast<void*>(refs));
        return;
    }
    if (old != 1) return;

    if ((refs->mFlags & OBJECT_LIFETIME_WEAK) == OBJECT_LIFETIME_STRONG) {
        if (mir_atomic_acquire_load(&refs->mStrong) == INITIAL_STRONG_VALUE) {
            // Never strongly referenced: the object goes now; its destructor frees us.
            delete refs->mBase;
        } else {
            delete refs;
        }
    } else {
        // The block is still needed for this call. Deleting the object then frees it, because
        // ~RefBase finds the flag set and a weak count of 0.
        refs->mBase->onLastWeakRef(id);
        if ((refs->mFlags & OBJECT_LIFETIME_WEAK) == OBJECT_LIFETIME_WEAK) delete refs->mBase;
    }
}

// Takes the weak reference that goes with a strong one up front and gives it back on each failing
// path. An object already strongly held is promoted by the first loop; a count of 0 or the initial
// value is then decided by the lifetime flags.
bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    weakref_impl* const refs = impl(this);
    int32_t curCount = mir_atomic_acquire_load(&refs->mStrong);
    if (curCount < 0) {
        __mir_log_assert("!(curCount >= 0)", kTag, "attemptIncStrong called on %p after underflow",
                         static_cast<void*>(refs));
        decWeak(id);
        return false;
    }

    bool promoted = false;
    while (curCount > 0 && curCount != INITIAL_STRONG_VALUE) {
        // Compare-and-swap rather than a plain increment, so that a count that has just dropped to
        // 0 is not raised to 1 while the object is being deleted.
        if (mir_atomic_release_cas(curCount, curCount + 1, &refs->mStrong) == 0) {
            promoted = true;
            break;
        }
        curCount = mir_atomic_acquire_load(&refs->mStrong);
    }

    if (!promoted) {
        if ((refs->mFlags & OBJECT_LIFETIME_WEAK) == OBJECT_LIFETIME_STRONG) {
            if (curCount <= 0) {
                decWeak(id);
                return false;
            }
            while (curCount > 0) {
                if (mir_atomic_release_cas(curCount, curCount + 1, &refs->mStrong) == 0) break;
                curCount = mir_atomic_acquire_load(&refs->mStrong);
            }
            if (curCount <= 0) {
                decWeak(id);
                return false;
            }
        } else {
            // The extended lifetime keeps the object in existence even at strong count 0, so it
            // can decide for itself whether to be promoted.
            if (!refs->mBase->onIncStrongAttempted(FIRST_INC_STRONG, id)) {
                decWeak(id);
                return false;
            }
            curCount = mir_atomic_inc(&refs->mStrong);
        }
        if (curCount > 0 && curCount < INITIAL_STRONG_VALUE) refs->mBase->onLastStrongRef(id);
    }

    // A promotion of a never-referenced object leaves the initial offset in the count.
    curCount = mir_atomic_acquire_load(&refs->mStrong);
    // Subtracts only while the offset is still there: 268435457 becomes 1. If another thread
    // removes it first, the reload ends the loop.
    while (curCount >= INITIAL_STRONG_VALUE) {
        if (curCount == INITIAL_STRONG_VALUE) {
            __mir_log_assert("!(curCount > INITIAL_STRONG_VALUE)", kTag,
                             "attemptIncStrong in %p underflowed to INITIAL_STRONG_VALUE",
                             static_cast<void*>(refs));
        }
        if (mir_atomic_release_cas(curCount, curCount - INITIAL_STRONG_VALUE, &refs->mStrong) ==
            0) {
            break;
        }
        curCount = mir_atomic_acquire_load(&refs->mStrong);
    }
    return true;
}

// Raises the weak count only from a positive value, since at 0 nobody holds the block; on false
// nothing was taken.
bool RefBase::weakref_type::attemptIncWeak(const void* /*id*/) {
    weakref_impl* const refs = impl(this);
    int32_t curCount = mir_atomic_acquire_load(&refs->mWeak);
    while (curCount > 0) {
        if (mir_atomic_cas(curCount, curCount + 1, &refs->mWeak) == 0) return true;
        curCount = mir_atomic_acquire_load(&refs->mWeak);
    }
    return false;
}

int32_t RefBase::weakref_type::getStrongCount() const {
    return mir_atomic_acquire_load(&impl(this)->mStrong);
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return mir_atomic_acquire_load(&impl(this)->mWeak);
}

}  // namespace mirado
