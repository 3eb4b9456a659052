// 32-bit atomic operations on a plain, naturally aligned int32_t word. The reference
// counts of RefBase and SharedBuffer are built on them. Any thread may call them.
// Note the argument order: the value (or increment, or mask) first, the address last.
// Every read-modify-write operation returns the value the word held just before it and
// is sequentially consistent.
#pragma once

#include <cstdint>

int32_t mir_atomic_inc(int32_t* addr);
int32_t mir_atomic_dec(int32_t* addr);
int32_t mir_atomic_add(int32_t increment, int32_t* addr);
int32_t mir_atomic_and(int32_t mask, int32_t* addr);
int32_t mir_atomic_or(int32_t mask, int32_t* addr);

// 0 when *addr held `expected` and now holds `newValue`; 1 (and *addr unchanged) otherwise.
int mir_atomic_cas(int32_t expected, int32_t newValue, int32_t* addr);
int mir_atomic_acquire_cas(int32_t expected, int32_t newValue, int32_t* addr);
int mir_atomic_release_cas(int32_t expected, int32_t newValue, int32_t* addr);

int32_t mir_atomic_acquire_load(const int32_t* addr);
// A full fence, then the load.
int32_t mir_atomic_release_load(const int32_t* addr);
// The store, then a full fence.
void mir_atomic_acquire_store(int32_t value, int32_t* addr);
void mir_atomic_release_store(int32_t value, int32_t* addr);

void mir_memory_barrier();
void mir_compiler_barrier();
