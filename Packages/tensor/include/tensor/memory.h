#pragma once
// Process-wide evaluation lock and buffer-cache controls, as the engines call them.

#include <cstddef>
#include <mutex>

namespace tensor {

// Held by an engine while it evaluates, so two engines never compute at once.
std::mutex& evaluation_lock();

// Freed buffers go back to the allocator; this bounds how much free memory it may keep
// for reuse (bytes) and returns the previous limit.
size_t set_cache_limit(size_t bytes);
size_t get_cache_limit();
// Returns cached free memory to the system.
void clear_cache();

// Bounds the threads OpenBLAS starts for one product (at least 1). Code that runs its
// own pool passes the pool's size, so the two never ask for more cores than were given.
// Products that multiply on a pool's own threads keep OpenBLAS at one thread while they
// run and then put back the bound they found: a bound set meanwhile is lost.
void set_blas_threads(int threads);

// Backs [p, p + bytes) of writable memory with pages now, in one call, instead of one
// page fault per page as it is first written (a fault costs several microseconds under
// virtualization). Contents are unchanged. Only a hint: nothing happens where the system
// cannot do it.
void commit_pages(void* p, size_t bytes);

// Asks for 2 MiB pages behind the whole 2 MiB blocks inside [p, p + bytes), memory not
// yet touched: faulting a large fresh block in 4 KiB pages can cost more than the work
// that writes it, and memory read over and over (the attention cache) then needs one TLB
// entry per 2 MiB instead of 512, whose misses cost microseconds under virtualization
// when the page tables have left the caches. Only a hint.
void advise_huge_pages(void* p, size_t bytes);

}  // namespace tensor
