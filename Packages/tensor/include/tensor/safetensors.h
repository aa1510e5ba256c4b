#pragma once
// safetensors files: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the data.

#include <map>
#include <string>

#include "tensor/Array.h"

namespace tensor {

struct SafetensorsContents {
  std::map<std::string, Array> arrays;
  std::map<std::string, std::string> metadata;  // "__metadata__"
};

// Largest header accepted; real headers are far smaller.
inline constexpr uint64_t kMaxSafetensorsHeader = 100ull << 20;

// Reads a file through a read-only memory map. Arrays whose stored dtype we hold keep
// pointing into the map (no copy) when aligned; F64 is read as float32. Every length,
// offset and dtype is checked; a bad file throws std::runtime_error naming the file and,
// where it applies, the tensor.
SafetensorsContents load_safetensors(const std::string& path);

// The same checks over bytes in memory. `owner` keeps them alive for zero-copy arrays
// (null: the arrays are copied).
SafetensorsContents load_safetensors_from_memory(const void* data, size_t size,
                                                 std::shared_ptr<const void> owner = nullptr,
                                                 const std::string& name = "<memory>");

// Writes arrays (in key order) and metadata; the header is padded with spaces to a
// multiple of 8 bytes. Written to a temporary file, then renamed over `path`.
void save_safetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata = {});

}  // namespace tensor
