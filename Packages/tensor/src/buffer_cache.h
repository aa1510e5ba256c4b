#pragma once
// Freed array blocks kept for reuse, up to the cache limit: a model step allocates the
// same sizes again and again. A fresh mapping faults in every page on first touch, and
// heap blocks handed back to malloc are merged with their neighbours and split again on
// the next request, work the caller does between two parallel loops while the workers wait.

#include <cstddef>

namespace tensor::detail {

// Under AddressSanitizer freed heap blocks go back to malloc: a reused block would hide a
// use after free.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeepsHeapBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kKeepsHeapBlocks = false;
#else
inline constexpr bool kKeepsHeapBlocks = true;
#endif
#else
inline constexpr bool kKeepsHeapBlocks = true;
#endif

enum class BlockKind {
  heap,     // from std::aligned_alloc, 64-byte aligned, sizes rounded to 64 bytes
  mapping,  // an anonymous mapping, sizes rounded to pages
};

// A cached block of the kind holding `bytes` (rounded as the kind rounds), zero-filled
// over its rounded size when `zeroed`; nullptr if none.
void* take_cached_block(BlockKind kind, size_t bytes, bool zeroed);
// Offers a freed block to the cache, which releases the blocks kept longest ago to make
// room under the limit; false when the block alone exceeds the limit (the caller
// releases it then).
bool keep_block(BlockKind kind, void* ptr, size_t bytes);
// Releases cached blocks, largest first, until at most `bytes` stay cached.
void trim_cached_blocks(size_t bytes);
// Bytes currently held for reuse.
size_t cached_block_bytes();
// The size a block of the kind holding `bytes` really has.
size_t rounded_block_size(BlockKind kind, size_t bytes);

}  // namespace tensor::detail
