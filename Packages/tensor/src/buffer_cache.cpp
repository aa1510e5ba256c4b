#include "buffer_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tensor/memory.h"

namespace tensor::detail {

namespace {

// Free blocks by rounded size; the lists keep their capacity, so a step that frees and
// takes the same sizes allocates nothing here either.
using Blocks = std::map<size_t, std::vector<void*>>;

struct Cache {
  std::mutex mutex;
  Blocks heap, mappings;
  size_t bytes = 0;

  Blocks& of(BlockKind kind) { return kind == BlockKind::heap ? heap : mappings; }
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: arrays may be freed during exit
  return *c;
}

void release(BlockKind kind, void* ptr, size_t size) {
  if (kind == BlockKind::heap) std::free(ptr);
  else munmap(ptr, size);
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
    p = it->second.back();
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
  if (c.bytes + size > get_cache_limit()) return false;
  c.of(kind)[size].push_back(ptr);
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
    std::vector<void*>& list = c.of(kind).rbegin()->second;
    const size_t size = std::max(h, m);
    release(kind, list.back(), size);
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
