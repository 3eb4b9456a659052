/*
 * Runs every operation through a short-lived std::atomic_ref on the caller's plain int32_t, so the
 * word needs no special type. The compare-and-swap functions share one sequentially consistent
 * helper, so their acquire and release names do not change the ordering; the loads and stores use
 * weaker orders, two of them with a full fence added. While threads share a word, each access to
 * it has to go through these functions, as a plain access would be a data race.
 */
#include "relay/foundation/mir_atomic.h"

#include <atomic>

namespace {

std::atomic_ref<int32_t> word(int32_t* addr) {
    return std::atomic_ref<int32_t>(*addr);
}

// atomic_ref needs a non-const object; loads never write through it.
std::atomic_ref<int32_t> word(const int32_t* addr) {
    return word(const_cast<int32_t*>(addr));
}

// `expected` is a copy, so the value that a failed exchange writes into it is dropped. The strong
// form never fails spuriously: 1 means the word really differed.
int compareAndSwap(int32_t expected, int32_t newValue, int32_t* addr) {
    return word(addr).compare_exchange_strong(expected, newValue, std::memory_order_seq_cst) ? 0
                                                                                             : 1;
}

}  // namespace

int32_t mir_atomic_inc(int32_t* addr) {
    return word(addr).fetch_add(1);
}
int32_t mir_atomic_dec(int32_t* addr) {
    // A result of 1 therefore means that this call brought the word to 0.
    return word(addr).fetch_sub(1);
}

int32_t mir_atomic_add(int32_t increment, int32_t* addr) {
    // Wrapping addition: do it on unsigned values so overflow is defined.
    auto w = word(addr);
    int32_t old = w.load();
    int32_t sum;
    do {
        // A failed exchange reloads `old`, so the sum is computed afresh on each pass. INT32_MAX +
        // 1 becomes 0x80000000, which is INT32_MIN.
        sum = static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(increment));
    } while (!w.compare_exchange_weak(old, sum));
    return old;
}

int32_t mir_atomic_and(int32_t mask, int32_t* addr) {
    return word(addr).fetch_and(mask);
}
int32_t mir_atomic_or(int32_t mask, int32_t* addr) {
    return word(addr).fetch_or(mask);
}

int mir_atomic_cas(int32_t expected, int32_t newValue, int32_t* addr) {
    return compareAndSwap(expected, newValue, addr);
}
int mir_atomic_acquire_cas(int32_t expected, int32_t newValue, int32_t* addr) {
    return compareAndSwap(expected, newValue, addr);
}
int mir_atomic_release_cas(int32_t expected, int32_t newValue, int32_t* addr) {
    return compareAndSwap(expected, newValue, addr);
}

int32_t mir_atomic_acquire_load(const int32_t* addr) {
    return word(addr).load(std::memory_order_acquire);
}

int32_t mir_atomic_release_load(const int32_t* addr) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return word(addr).load(std::memory_order_acquire);
}

void mir_atomic_acquire_store(int32_t value, int32_t* addr) {
    word(addr).store(value, std::memory_order_release);
    // Release order alone would let a later load overtake this store; the fence prevents that.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void mir_atomic_release_store(int32_t value, int32_t* addr) {
    word(addr).store(value, std::memory_order_release);
}

void mir_memory_barrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
void mir_compiler_barrier() {
    // Restrains only the compiler; it does not order memory between processors.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
