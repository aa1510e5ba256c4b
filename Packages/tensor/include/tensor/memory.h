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

}  // namespace tensor
