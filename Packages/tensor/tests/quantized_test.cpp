// Quantization against numpy: arrays packed by numpy in MLX's layout dequantize and
// multiply to numpy's results, and the library's own packing checks out in numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "TempDir.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/safetensors.h"

using namespace tensor;

namespace {

const SafetensorsContents& reference() {
  static SafetensorsContents r = load_safetensors(std::string(TENSOR_TEST_DATA) + "/reference.safetensors");
  return r;
}

struct Format {
  int bits, group_size;
  std::string key() const {
    std::string k(1, 'q');
    k += std::to_string(bits);
    k += 'g';
    k += std::to_string(group_size);
    k += '.';
    return k;
  }
};
const Format kFormats[] = {{4, 32}, {4, 64}, {8, 64}, {4, 128}, {2, 32}, {3, 32}, {3, 64}, {6, 64}, {6, 128}};

// Max |a - b| relative to the scale of b.
float max_rel_error(const Array& a, const Array& b) {
  auto x = a.to_vector<float>(), y = b.to_vector<float>();
  float err = 0, mag = 1e-6f;
  for (size_t i = 0; i < x.size(); ++i) {
    err = std::max(err, std::fabs(x[i] - y[i]));
    mag = std::max(mag, std::fabs(y[i]));
  }
  return err / mag;
}

}  // namespace

TEST(Quantized, NumpyPackedArraysDequantizeAndMultiply) {
  ThreadPool pool(3);
  for (const Format& f : kFormats) {
    const auto& r = reference().arrays;
    const std::string k = f.key();
    const Array &w = r.at(k + "packed"), &s = r.at(k + "scales"), &b = r.at(k + "biases");
    Array deq = dequantize(w, s, b, f.group_size, f.bits);
    EXPECT_EQ(deq.dtype(), s.dtype()) << k;
    EXPECT_LT(max_rel_error(deq, r.at(k + "dequantized")), 1e-3f) << k;
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      Array y = quantized_matmul(r.at(k + "x"), w, s, b, true, f.group_size, f.bits, p);
      // 4 bits round the activations to 16 bits per group.
      EXPECT_LT(max_rel_error(y, r.at(k + "y")), 2e-4f) << k;
    }
    // Prefill path (many rows) agrees with dequantize + matmul within what rounding x to
    // int8 per group costs: 0.9-2.2% of the largest output measured on these arrays, each
    // value of x moving by up to max|x| / 254 of its group.
    Array xs = tile(r.at(k + "x"), {8, 1});
    Array big = quantized_matmul(xs, w, s, b, true, f.group_size, f.bits, &pool);
    EXPECT_LT(max_rel_error(big, matmul(xs, transpose(r.at(k + "dequantized")))), 3e-2f) << k;
  }
}

TEST(Quantized, LibraryPackingChecksOutInNumpy) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Debian's python3 with numpy is not installed";
  TempDir dir;
  std::map<std::string, Array> out;
  const auto& r = reference().arrays;
  for (const Format& f : kFormats) {
    const std::string k = f.key();
    auto [w, s, b] = quantize(r.at(k + "w"), f.group_size, f.bits);
    EXPECT_EQ(s.dtype(), r.at(k + "w").dtype());
    out[k + "w"] = r.at(k + "w");
    out[k + "packed"] = w;
    out[k + "scales"] = s;
    out[k + "biases"] = b;
  }
  const std::string path = dir.file("q.safetensors");
  save_safetensors(path, out);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + TENSOR_TEST_SCRIPTS + "/numpy_reference.py check " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Quantized, UntransposedWeightsMultiplyAsDequantized) {
  // w [K, N] quantized along N: x @ dequantize(w), for a few rows and for a prefill.
  ThreadPool pool(2);
  const auto& r = reference().arrays;
  for (const Format f : {Format{4, 64}, Format{3, 64}, Format{6, 128}}) {  // float32 weights
    const std::string k = f.key();
    const Array& w = r.at(k + "w");  // [6, 256]: K = 6, N = 256
    auto [q, s, b] = quantize(w, f.group_size, f.bits);
    Array deq = dequantize(q, s, b, f.group_size, f.bits);
    for (int64_t m : {1, 40}) {
      Array x = slice_axis(tile(r.at(k + "x"), {14, 1}), 0, 0, m);
      x = slice_axis(x, 1, 0, 6);
      Array y = quantized_matmul(x, q, s, b, false, f.group_size, f.bits, &pool);
      EXPECT_EQ(y.shape(), (Shape{m, 256}));
      EXPECT_LT(max_rel_error(y, matmul(x, deq)), 1e-5f) << k << " " << m;
    }
    EXPECT_THROW(quantized_matmul(zeros({1, 256}), q, s, b, false, f.group_size, f.bits),
                 std::invalid_argument);
  }
}

TEST(Quantized, ConcurrentProductsOnSeparatePoolsAgree) {
  // Two engines may compute at once, each with its own pool: results must not mix.
  const auto& r = reference().arrays;
  const Array &w = r.at("q4g32.packed"), &s = r.at("q4g32.scales"), &b = r.at("q4g32.biases");
  const Array xa = r.at("q4g32.x"), xb = multiply(r.at("q4g32.x"), Array(-2.0f));
  const auto want_a = quantized_matmul(xa, w, s, b, true, 32, 4).to_vector<float>();
  const auto want_b = quantized_matmul(xb, w, s, b, true, 32, 4).to_vector<float>();
  auto run = [&](const Array& x, const std::vector<float>& want, bool& ok) {
    ThreadPool pool(2);
    ok = true;
    for (int i = 0; i < 200 && ok; ++i)
      ok = quantized_matmul(x, w, s, b, true, 32, 4, &pool).to_vector<float>() == want;
  };
  bool ok_a = false, ok_b = false;
  std::thread ta([&] { run(xa, want_a, ok_a); });
  std::thread tb([&] { run(xb, want_b, ok_b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

TEST(Quantized, RoundTripErrorAndEdgeGroups) {
  // A constant group and one holding the extremes dequantize exactly at their ends.
  std::vector<float> v(64, 0.25f);
  for (int i = 32; i < 64; ++i) v[i] = float(i - 32) / 31.0f;
  Array w = Array::from_vector(v, {1, 64});
  auto [q, s, b] = quantize(w, 32, 4);
  auto d = dequantize(q, s, b, 32, 4).to_vector<float>();
  EXPECT_EQ(d[0], 0.25f);
  EXPECT_EQ(d[32], 0.0f);
  EXPECT_NEAR(d[63], 1.0f, 1e-6f);
  for (int i = 0; i < 64; ++i) EXPECT_LE(std::fabs(d[i] - v[i]), 0.5f / 15 + 1e-6f);

  EXPECT_THROW(quantize(zeros({2, 48}), 32, 4), std::invalid_argument);
  EXPECT_THROW(quantize(zeros({2, 64}), 48, 4), std::invalid_argument);
  EXPECT_THROW(quantize(zeros({2, 64}), 32, 5), std::invalid_argument);
  EXPECT_THROW(quantize(zeros({2, 64}, int32), 32, 4), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(zeros({1, 32}), q, s, b, true, 32, 4), std::invalid_argument);
  EXPECT_THROW(dequantize(q, s, slice_axis(b, 1, 0, 1), 32, 4), std::invalid_argument);
  // Words that end inside a 3- or 6-bit value hold no whole row of values.
  for (int bits : {3, 6})
    EXPECT_THROW(dequantize(zeros({2, 1}, uint32), zeros({2, 1}), zeros({2, 1}), 32, bits),
                 std::invalid_argument)
        << bits;
}
