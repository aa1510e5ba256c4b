#pragma once
// Freed large blocks (anonymous mappings) kept for reuse, up to the cache limit: a model
// step allocates the same sizes again and again, and a fresh mapping faults in every page
// on first touch.

#include <cstddef>

namespace tensor::detail {

// A cached mapping of exactly `bytes` (rounded to pages), zero-filled when `zeroed`;
// nullptr if none.
void* take_cached_mapping(size_t bytes, bool zeroed);
// Offers a freed mapping to the cache; false when it does not fit under the limit (the
// caller unmaps it then).
bool keep_mapping(void* ptr, size_t bytes);
// Unmaps cached blocks until at most `bytes` stay cached.
void trim_cached_mappings(size_t bytes);
// Bytes currently held for reuse.
size_t cached_mapping_bytes();

}  // namespace tensor::detail
