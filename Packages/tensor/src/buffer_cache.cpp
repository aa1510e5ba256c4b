#include "buffer_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "tensor/memory.h"

namespace tensor::detail {

namespace {

struct Cache {
  std::mutex mutex;
  std::multimap<size_t, void*> blocks;  // by page-rounded size
  size_t bytes = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: arrays may be freed during exit
  return *c;
}

size_t page_rounded(size_t bytes) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* take_cached_mapping(size_t bytes, bool zeroed) {
  const size_t size = page_rounded(bytes);
  void* p = nullptr;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.blocks.find(size);
    if (it == c.blocks.end()) return nullptr;
    p = it->second;
    c.blocks.erase(it);
    c.bytes -= size;
  }
  if (zeroed) std::memset(p, 0, bytes);
  return p;
}

bool keep_mapping(void* ptr, size_t bytes) {
  const size_t size = page_rounded(bytes);
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.bytes + size > get_cache_limit()) return false;
  c.blocks.emplace(size, ptr);
  c.bytes += size;
  return true;
}

void trim_cached_mappings(size_t bytes) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Largest first: the fewest unmaps to get under the bound.
  while (c.bytes > bytes && !c.blocks.empty()) {
    auto last = std::prev(c.blocks.end());
    munmap(last->second, last->first);
    c.bytes -= last->first;
    c.blocks.erase(last);
  }
}

size_t cached_mapping_bytes() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.bytes;
}

}  // namespace tensor::detail
