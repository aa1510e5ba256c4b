#pragma once

#include <cstddef>

// The array library's cache of freed buffers. The engine keeps it small and empties
// it on unload.
namespace ArrayCache {

constexpr std::size_t kEngineCacheLimitBytes = 20u * 1024u * 1024u;

void setLimit(std::size_t bytes);
void clear();

} // namespace ArrayCache
