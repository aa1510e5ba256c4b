#include "buffer_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tensor/memory.h"

namespace tensor::detail {

namespace {

struct Kept {
  void* ptr;
  uint64_t stamp;  // when it was kept: the oldest go first when a new block needs room
};

// Free blocks by rounded size, each list in the order kept; the lists keep their capacity,
// so a step that frees and takes the same sizes allocates nothing here either.
using Blocks = std::map<size_t, std::vector<Kept>>;

struct Cache {
  std::mutex mutex;
  Blocks heap, mappings;
  size_t bytes = 0;
  uint64_t next_stamp = 0;

  Blocks& of(BlockKind kind) { return kind == BlockKind::heap ? heap : mappings; }
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: arrays may be freed during exit
  return *c;
}

void release(BlockKind kind, void* ptr, size_t size) {
  if (kind == BlockKind::heap)
    std::free(ptr);
  else
    munmap(ptr, size);
}

// Releases the block kept longest ago; false when none is kept. Lists left empty by
// sizes no longer asked for are dropped on the way.
bool release_oldest(Cache& c) {
  Blocks* from = nullptr;
  Blocks::iterator oldest;
  for (Blocks* b : {&c.heap, &c.mappings})
    for (auto it = b->begin(); it != b->end();) {
      if (it->second.empty()) {
        it = b->erase(it);
        continue;
      }
      if (!from || it->second.front().stamp < oldest->second.front().stamp) {
        from = b;
        oldest = it;
      }
      ++it;
    }
  if (!from) return false;
  const size_t size = oldest->first;
  release(from == &c.heap ? BlockKind::heap : BlockKind::mapping, oldest->second.front().ptr, size);
  oldest->second.erase(oldest->second.begin());
  c.bytes -= size;
  return true;
}

}  // namespace

size_t rounded_block_size(BlockKind kind, size_t bytes) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t unit = kind == BlockKind::heap ? 64 : page;
  return (std::max<size_t>(bytes, 1) + unit - 1) / unit * unit;
}

void* take_cached_block(BlockKind kind, size_t bytes, bool zeroed) {
  const size_t size = rounded_block_size(kind, bytes);
  void* p = nullptr;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.of(kind).find(size);
    if (it == c.of(kind).end() || it->second.empty()) return nullptr;
    p = it->second.back().ptr;  // the latest kept: the likeliest still in the CPU's caches
    it->second.pop_back();
    c.bytes -= size;
  }
  if (zeroed) std::memset(p, 0, size);
  return p;
}

bool keep_block(BlockKind kind, void* ptr, size_t bytes) {
  if (kind == BlockKind::heap && !kKeepsHeapBlocks) return false;
  const size_t size = rounded_block_size(kind, bytes);
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const size_t limit = get_cache_limit();
  if (size > limit) return false;
  // Sizes that stopped coming back (prompts of other lengths) make way for this one.
  while (c.bytes + size > limit && release_oldest(c)) {}
  c.of(kind)[size].push_back({ptr, c.next_stamp++});
  c.bytes += size;
  return true;
}

void trim_cached_blocks(size_t bytes) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Largest first: the fewest releases to get under the bound.
  auto largest = [](Blocks& b) {
    while (!b.empty() && b.rbegin()->second.empty()) b.erase(std::prev(b.end()));
    return b.empty() ? size_t(0) : b.rbegin()->first;
  };
  while (c.bytes > bytes) {
    const size_t h = largest(c.heap), m = largest(c.mappings);
    if (h == 0 && m == 0) break;
    const BlockKind kind = m >= h ? BlockKind::mapping : BlockKind::heap;
    std::vector<Kept>& list = c.of(kind).rbegin()->second;
    const size_t size = std::max(h, m);
    release(kind, list.back().ptr, size);
    list.pop_back();
    c.bytes -= size;
  }
}

size_t cached_block_bytes() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.bytes;
}

}  // namespace tensor::detail
