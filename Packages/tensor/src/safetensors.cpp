// safetensors reading (validating, memory-mapped) and writing.

#include "tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

namespace {

using json = nlohmann::json;

// Reads and writes named tensors stored as a JSON header followed by raw bytes. load_safetensors
// maps the file and passes the bytes on, with the mapping as their owner, to
// load_safetensors_from_memory, which checks an entry's type, shape and byte range before building
// an array from it. save_safetensors lays out the offsets first, then writes the data in the same
// map order to a temporary file that is renamed into place. Both directions translate types
// through one table.
struct StoredType {
  const char* name;
  Dtype dtype;       // how we hold it
  size_t file_size;  // bytes per element in the file
};

constexpr StoredType kStoredTypes[] = {
    {"F64", float32, 8}, {"F32", float32, 4}, {"F16", float16, 2}, {"BF16", bfloat16, 2},
    {"I64", int64, 8},   {"I32", int32, 4},   {"I16", int16, 2},   {"I8", int8, 1},
    {"U8", uint8, 1},    {"U32", uint32, 4},  {"BOOL", bool_, 1},
};

// float32 stands twice in the table; the F64 row is passed over so that float32 is saved as F32,
// at 4 bytes per element.
const char* stored_name(Dtype t) {
  for (const auto& s : kStoredTypes)
    if (s.dtype == t && std::strcmp(s.name, "F64") != 0) return s.name;
  throw std::invalid_argument("[save_safetensors] unsupported dtype");
}

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw std::runtime_error("[safetensors] " + file + ": " + what);
}

// Owns the mapped pages. Borrowed storage is given the shared_ptr to this object as its owner,
// because the pages must stay mapped while an array still points into them. An empty file leaves
// ptr null, with nothing to unmap.
struct Mapping {
  void* ptr = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (ptr && size) munmap(ptr, size);
  }
};

}  // namespace

SafetensorsContents load_safetensors_from_memory(const void* data, size_t size,
                                                 std::shared_ptr<const void> owner, const std::string& name) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < 8) fail(name, "file is shorter than its 8-byte header length");
  uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte: bytes 0x10, 0x01 and six
  // zeros give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
  if (header_len > kMaxSafetensorsHeader)
    fail(name, "header length " + std::to_string(header_len) + " exceeds the limit");
  // size - 8 cannot wrap, since sizes below 8 were turned away above.
  if (header_len > size - 8) fail(name, "header runs past the end of the file");
  const char* hdr = reinterpret_cast<const char*>(bytes + 8);
  json header;
  try {
    header = json::parse(hdr, hdr + header_len);
  } catch (const json::exception& e) {
    fail(name, std::string("header is not valid JSON (") + e.what() + ")");
  }
  if (!header.is_object()) fail(name, "header is not a JSON object");
  // data_offsets count from here, not from the start of the file.
  const unsigned char* base = bytes + 8 + header_len;
  const uint64_t data_len = size - 8 - header_len;

  SafetensorsContents out;
  struct Range {
    uint64_t begin, end;
    std::string key;
  };
  std::vector<Range> ranges;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "__metadata__") {
      if (!v.is_object()) fail(name, "\"__metadata__\" is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) fail(name, "metadata value \"" + m.key() + "\" is not a string");
        out.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    const std::string t = "tensor \"" + key + "\": ";
    if (!v.is_object()) fail(name, t + "entry is not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto off = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) fail(name, t + "missing dtype");
    if (sh == v.end() || !sh->is_array()) fail(name, t + "missing shape");
    if (off == v.end() || !off->is_array() || off->size() != 2) fail(name, t + "missing data_offsets");
    const StoredType* st = nullptr;
    for (const auto& s : kStoredTypes)
      if (dt->get<std::string>() == s.name) st = &s;
    if (!st) fail(name, t + "unsupported dtype " + dt->get<std::string>());
    Shape shape;
    uint64_t count = 1, extent = 1;  // elements; the product of the non-zero extents
    for (const json& d : *sh) {
      if (!d.is_number_unsigned()) fail(name, t + "shape holds a non-integer or negative extent");
      const uint64_t e = d.get<uint64_t>();
      // What an array's shape may hold (shape_size), checked here to name the tensor: the
      // non-zero extents multiply within int64, also beside a zero one.
      constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
      // Dividing tests the product without overflowing it. For two extents of 2^40, kMax / e is
      // 2^23 - 1, which extent = 2^40 exceeds, so the shape is refused.
      if (e > kMax || (e != 0 && extent > kMax / e)) fail(name, t + "shape is too large");
      if (e != 0) extent *= e;
      count *= e;  // 0 or extent
      shape.push_back(int64_t(e));
    }
    if (shape.size() > 32) fail(name, t + "too many dimensions");
    if (!(*off)[0].is_number_unsigned() || !(*off)[1].is_number_unsigned())
      fail(name, t + "data_offsets are not unsigned integers");
    const uint64_t begin = (*off)[0].get<uint64_t>(), end = (*off)[1].get<uint64_t>();
    // This keeps end - begin from wrapping below and the bytes at p inside the buffer.
    if (begin > end || end > data_len) fail(name, t + "data_offsets lie outside the file");
    // An F32 count of 2^62 would make the byte size 2^64, which wraps to 0 and would match an
    // empty range.
    if (count > std::numeric_limits<uint64_t>::max() / st->file_size) fail(name, t + "byte size overflows");
    if (end - begin != count * st->file_size)
      fail(name, t + "byte size " + std::to_string(end - begin) + " does not match shape and dtype (" +
                     std::to_string(count * st->file_size) + ")");
    ranges.push_back({begin, end, key});

    const unsigned char* p = base + begin;
    // Borrowed bytes are read in place as typed elements, so the address must be a multiple of the
    // element size. A 3-byte U8 tensor packed ahead of an F32 one is enough to break that, and the
    // F32 tensor then goes through from_bytes.
    const bool aligned = reinterpret_cast<uintptr_t>(p) % st->file_size == 0;
    if (std::strcmp(st->name, "F64") == 0) {
      std::vector<float> f(static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i) {
        double d;
        // memcpy, because p need not be aligned for a double. The value is then narrowed to float,
        // so F64 tensors are never borrowed.
        std::memcpy(&d, p + i * 8, 8);
        f[i] = float(d);
      }
      out.arrays.insert_or_assign(key, Array::from_vector(f, shape, float32));
    } else if (owner && aligned) {
      auto storage = Storage::borrow(p, size_t(end - begin), owner);
      Strides strides = row_major_strides(shape);
      out.arrays.insert_or_assign(key, Array(storage, shape, strides, 0, st->dtype));
    } else {
      out.arrays.insert_or_assign(key, Array::from_bytes(p, shape, st->dtype));
    }
  }
  // Tensors may not share bytes.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end)
      fail(name, "tensor \"" + ranges[i].key + "\": data overlaps tensor \"" + ranges[i - 1].key + "\"");
  return out;
}

SafetensorsContents load_safetensors(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open (") + std::strerror(errno) + ")");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(path, "not a regular file");
  }
  auto map = std::make_shared<Mapping>();
  map->size = size_t(st.st_size);
  // mmap refuses a length of 0, so an empty file skips it and is reported by the parser as too
  // short.
  if (map->size > 0) {
    map->ptr = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map->ptr == MAP_FAILED) {
      // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
      map->ptr = nullptr;
      ::close(fd);
      fail(path, std::string("cannot map (") + std::strerror(errno) + ")");
    }
    // Where the file system keeps file pages in 2 MiB folios, pages read in from disk are
    // then mapped whole: weights are streamed every token, and 4 KiB mappings cost a TLB
    // miss every 4 KiB and hold the hardware prefetcher at each page boundary.
    madvise(map->ptr, map->size, MADV_HUGEPAGE);
  }
  ::close(fd);
  static const unsigned char kEmpty[1] = {0};
  // The mapping outlives the closed descriptor. If parsing throws, the shared_ptr unmaps the file
  // during unwinding.
  return load_safetensors_from_memory(map->ptr ? map->ptr : kEmpty, map->size, map, path);
}

void save_safetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata) {
  json header = json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (const auto& [key, a] : arrays) {
    if (key == "__metadata__") throw std::invalid_argument("[save_safetensors] reserved key");
    // Offsets run on without gaps: an F32 tensor of shape (2,3) followed by a U8 tensor of 4 takes
    // [0, 24] and [24, 28]. The write loop below must follow the same order and sizes.
    header[key] = {{"dtype", stored_name(a.dtype())},
                   {"shape", a.shape()},
                   {"data_offsets", {offset, offset + a.nbytes()}}};
    offset += a.nbytes();
  }
  std::string h = header.dump();
  // Trailing spaces are valid JSON and bring the data to a multiple of 8 bytes: a header of 61
  // gets 3, one of 64 gets none.
  h.append((8 - h.size() % 8) % 8, ' ');
  // The temporary file sits beside the target, so rename stays within one directory and swaps the
  // file in a single step. Arrays still mapped from an older file at path keep their bytes.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error("[save_safetensors] cannot write " + tmp);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(uint64_t(h.size()) >> (8 * i));
  bool ok = std::fwrite(len, 1, 8, f) == 8 && std::fwrite(h.data(), 1, h.size(), f) == h.size();
  for (const auto& [key, a] : arrays) {
    if (!ok) break;
    // The file holds elements in row-major order, so views with other strides are packed first.
    Array c = contiguous(a);
    ok = std::fwrite(c.raw(), 1, c.nbytes(), f) == c.nbytes();
  }
  // The calls stand left of && so that they run even after a failed write; fclose in particular
  // must release f. fsync comes before the rename, so the final name does not point at data that
  // has yet to reach the disk.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("[save_safetensors] cannot write " + path);
  }
}

}  // namespace tensor
