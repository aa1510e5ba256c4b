// safetensors: round trips, zero-copy mapping, and broken files rejected with the
// tensor named.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "TempDir.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

using namespace tensor;

namespace {

// Builds an in-memory file: the header length as eight bytes, the header text, then data_bytes
// filler bytes of 0x01. The default declared value, all ones, stands for the real header size;
// passing another number makes the length field disagree with the header that follows.
std::string with_header(const std::string& header, size_t data_bytes, uint64_t declared = ~0ull) {
  std::string out(8, '\0');
  const uint64_t n = declared == ~0ull ? header.size() : declared;
  // Lowest byte first, whatever the host's byte order: a length of 300 is stored as 44, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i) out[i] = char(n >> (8 * i));
  return out + header + std::string(data_bytes, '\x01');
}

// Gives the message of the std::runtime_error that loading raises, or an empty string when the
// bytes load. An exception of another type escapes and fails the calling test.
std::string error_of(const std::string& bytes) {
  try {
    load_safetensors_from_memory(bytes.data(), bytes.size());
  } catch (const std::runtime_error& e) { return e.what(); }
  return "";
}

}  // namespace

TEST(Safetensors, RoundTripsEveryDtypeWithMetadata) {
  TempDir dir;
  std::map<std::string, Array> arrays;
  // The later comparison is with this already converted array, not with arange, so a conversion
  // that loses values does not fail the test.
  for (Dtype t : kAllDtypes) arrays["t." + dtype_name(t)] = astype(reshape(arange(6), {2, 3}), t);
  arrays["empty"] = zeros({0, 4});
  arrays["scalar"] = astype(Array(3.5f), float32);
  // Logical order here is 0, 3, 1, 4, 2, 5; a writer that ignored the transpose would bring back 0
  // to 5 in sequence.
  arrays["strided"] = transpose(astype(reshape(arange(6), {2, 3}), float32));
  const std::string path = dir.file("a.safetensors");
  save_safetensors(path, arrays, {{"format", "mlx"}});

  std::ifstream in(path, std::ios::binary);
  uint64_t header_len = 0;
  in.read(reinterpret_cast<char*>(&header_len), 8);
  // The data starts at 8 + header_len, so a multiple of 8 keeps its start 8-byte aligned within
  // the file.
  EXPECT_EQ(header_len % 8, 0u);

  SafetensorsContents back = load_safetensors(path);
  EXPECT_EQ(back.metadata.at("format"), "mlx");
  // Equal counts, together with at() finding each saved name below, prove that no tensor was lost
  // or added.
  ASSERT_EQ(back.arrays.size(), arrays.size());
  for (const auto& [k, a] : arrays) {
    const Array& b = back.arrays.at(k);
    EXPECT_EQ(b.dtype(), a.dtype()) << k;
    EXPECT_EQ(b.shape(), a.shape()) << k;
    EXPECT_EQ(b.to_vector<float>(), a.to_vector<float>()) << k;
  }
}

TEST(Safetensors, MappedArraysAreNotCopied) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  save_safetensors(path, {{"w", astype(arange(64), float16)}});
  SafetensorsContents c = load_safetensors(path);
  // Taken by value, because a reference into the map would dangle after the clear() below.
  Array w = c.arrays.at("w");
  EXPECT_FALSE(w.storage()->writable);
  EXPECT_NE(w.storage()->owner, nullptr);  // borrowed from the mapping
  Array sum_before = sum(w);
  c.arrays.clear();  // the array keeps the mapping alive after the contents are gone
  EXPECT_EQ(sum(w).item<float>(), sum_before.item<float>());
}

TEST(Safetensors, BrokenFilesNameTheProblem) {
  const std::string ok = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // The valid header must load first, so that a failure in the variants below comes from what each
  // one changes.
  ASSERT_EQ(error_of(with_header(ok, 8)), "");
  // Empty tensors of every stored kind are fine (found by the fuzzer: empty F64).
  const std::string empty = with_header(R"({"a":{"dtype":"F64","shape":[0],"data_offsets":[0,0]},)"
                                        R"("b":{"dtype":"BOOL","shape":[3,0],"data_offsets":[0,0]}})",
                                        0);
  // These arrays are used after the call, so an owner is passed along; the bytes themselves live
  // in the local string, which outlasts them.
  SafetensorsContents e = load_safetensors_from_memory(empty.data(), empty.size(), std::make_shared<int>(0));
  // F64 has no dtype of its own in the result: it is loaded as float32.
  EXPECT_EQ(e.arrays.at("a").dtype(), float32);
  EXPECT_EQ(e.arrays.at("b").shape(), (Shape{3, 0}));
  struct Case {
    std::string bytes, expect;
  };
  // Most entries alter one thing in the valid file. Shape [3] of F32 needs 12 bytes while its
  // offsets span 8. Three extents of 2^32 multiply to 2^96, which wraps to 0 in 64 bits, and 2^62
  // times 2 already exceeds the int64 range, so the zero extent beside it must not hide the
  // overflow. In the overlap case, b's bytes 4 to 8 lie inside a's 0 to 8.
  const Case cases[] = {
      {"abc", "shorter than"},
      {with_header(ok, 8, 1ull << 40), "exceeds the limit"},
      {with_header(ok, 0, ok.size() + 100), "past the end"},
      {with_header("{\"a\":", 8), "not valid JSON"},
      {with_header("[1,2]", 8), "not a JSON object"},
      {with_header(ok, 4), "tensor \"a\": data_offsets lie outside"},
      {with_header(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "tensor \"a\": byte size"},
      {with_header(R"({"a":{"dtype":"Q7","shape":[2],"data_offsets":[0,8]}})", 8),
       "tensor \"a\": unsupported dtype"},
      {with_header(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "tensor \"a\": shape"},
      {with_header(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})",
                   8),
       "tensor \"a\": shape is too large"},
      // Zero elements, but extents no array can hold (the second found by the fuzzer).
      {with_header(R"({"a":{"dtype":"U8","shape":[4611686018427387904,2,0],"data_offsets":[0,0]}})", 0),
       "tensor \"a\": shape is too large"},
      {with_header(R"({"a":{"dtype":"U8","shape":[4611686018427387904,0,2],"data_offsets":[0,0]}})", 0),
       "tensor \"a\": shape is too large"},
      {with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8),
       "tensor \"a\": data_offsets"},
      {with_header(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "tensor \"a\": missing data_offsets"},
      {with_header(
           R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})",
           8),
       "tensor \"b\": data overlaps tensor \"a\""},
      {with_header(R"({"__metadata__":{"k":1}})", 0), "metadata value \"k\""},
  };
  for (const Case& c : cases) {
    const std::string err = error_of(c.bytes);
    // Only a fragment of the message is matched, so wording around it may change. A file that
    // loads by mistake gives an empty message and fails here too.
    EXPECT_NE(err.find(c.expect), std::string::npos) << "got: " << err << "\nwanted: " << c.expect;
  }
  EXPECT_THROW(load_safetensors("/nonexistent/x.safetensors"), std::runtime_error);
}
