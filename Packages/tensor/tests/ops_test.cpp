// Array operations: broadcasting, views, casts, element-wise maths, reductions, indexing,
// matmul and softmax. Numeric results are compared with numpy's (reference.safetensors).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tensor/ops.h"
#include "tensor/safetensors.h"

using namespace tensor;

namespace {

// The static is filled on the first call and lives until the process exits, so the file is read
// once and the references that ref() hands out stay valid from one test to the next.
const SafetensorsContents& reference() {
  static SafetensorsContents r = load_safetensors(std::string(TENSOR_TEST_DATA) + "/reference.safetensors");
  return r;
}
// at() throws for a missing key, so a misspelled name fails its test instead of comparing with an
// empty array.
const Array& ref(const std::string& key) { return reference().arrays.at(key); }

// The tolerance is absolute near zero and relative for large values: with tol 1e-5, a wanted 0
// allows 1e-5 and a wanted 99 allows 1e-3. The shape check comes first because the loop indexes w
// by g's size. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_close(const Array& got, const Array& want, float tol = 1e-5f) {
  ASSERT_EQ(got.shape(), want.shape());
  auto g = got.to_vector<float>(), w = want.to_vector<float>();
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], tol * (1 + std::fabs(w[i]))) << "at " << i;
}

// Each element equals its row-major position, so expected values can be worked out by hand: in
// shape {2, 3, 4}, element [i, j, k] is 12i + 4j + k.
Array iota(Shape shape, Dtype t = float32) { return reshape(astype(arange(shape_size(shape)), t), shape); }

}  // namespace

TEST(Ops, BroadcastShapes) {
  struct Case {
    Shape a, b, out;
  };
  // Shapes are aligned at their last axis and missing leading axes count as 1, so {3, 1} meets {5,
  // 1, 4} as {1, 3, 1} and gives {5, 3, 4}. An extent of 1 also stretches to 0, which is why {0,
  // 1} with {1, 4} is {0, 4}.
  const Case ok[] = {{{}, {3}, {3}},
                     {{2, 1}, {1, 3}, {2, 3}},
                     {{5, 1, 4}, {3, 1}, {5, 3, 4}},
                     {{0, 1}, {1, 4}, {0, 4}},
                     {{1}, {7, 1, 1}, {7, 1, 1}}};
  for (const Case& c : ok) EXPECT_EQ(broadcast_shapes(c.a, c.b), c.out);
  EXPECT_THROW(broadcast_shapes({2, 3}, {3, 2}), std::invalid_argument);
  EXPECT_THROW(broadcast_to(zeros({3}), {2, 2}), std::invalid_argument);

  // A {3, 1} column against a {2} row gives {3, 2}, where row i is 10i plus {0, 1}.
  Array a = reshape(arange(3), {3, 1});
  Array b = arange(2);
  EXPECT_EQ((a * Array(10) + b).to_vector<int>(), (std::vector<int>{0, 1, 10, 11, 20, 21}));
}

TEST(Ops, ViewsShareStorageAndReadCorrectly) {
  Array a = iota({2, 3, 4});
  // The list names the source axis for each result axis, so t[k, i, j] is a[i, j, k].
  Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(t.storage(), a.storage());
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  // Index 3 on t's first axis fixes k = 3, which leaves 12i + 4j + 3 in order of i, then j.
  EXPECT_EQ(take(t, Array({3}, {1}, int32), 0).to_vector<int>(), (std::vector<int>{3, 7, 11, 15, 19, 23}));
  Array s = slice(a, {1, 0, 3}, {2, 3, 0}, {1, 2, -2});  // a[1:2, 0:3:2, 3:0:-2]
  EXPECT_EQ(s.storage(), a.storage());
  // i is 1, j takes 0 and 2, and k takes 3 and 1 because the stop of 0 is excluded: 12 + 0 + 3 =
  // 15, then 13, 12 + 8 + 3 = 23, then 21.
  EXPECT_EQ(s.to_vector<int>(), (std::vector<int>{15, 13, 23, 21}));
  // A negative start counts from the end, 4 - 2 = 2, and a stop past the end is clamped to the
  // extent.
  EXPECT_EQ(slice_axis(a, 2, -2, 100).to_vector<int>()[0], 2);
  EXPECT_EQ(slice_axis(a, 0, 5, 9).size(), 0);
  // Rounding the length up as (stop - start + step - 1) / step would add 4 to INT64_MAX - 1 here,
  // even after the stop is clamped.
  EXPECT_EQ(slice_axis(a, 2, 0, INT64_MAX, INT64_MAX).shape(2), 1);  // no overflow in the length
  EXPECT_EQ(slice_axis(a, 2, INT64_MAX, INT64_MIN, -INT64_MAX).shape(2), 1);
  // One step along axis 0 spans 12 elements, so multiplying that by this step does not fit in 64
  // bits, although a single-element axis never needs the product.
  EXPECT_EQ(slice_axis(a, 0, 0, INT64_MAX, INT64_MAX).shape(0), 1);  // nor in a wider axis's stride
  EXPECT_EQ(slice_axis(a, 0, -1, INT64_MIN, -INT64_MAX).to_vector<int>()[0], 12);
  // The stop of -5 becomes -5 + 4 = -1, one before index 0, so the whole row is taken, beginning
  // with its last element.
  EXPECT_EQ(slice_axis(a, 2, -1, -5, -1).to_vector<int>()[0], 3);  // reversed row
  Array r = reshape(t, {8, 3});                                    // not contiguous: copies
  // The copy must follow t's order, not the order in storage: t begins 0, 4, 8 for i = 0, and the
  // next element is a[1, 0, 0] = 12.
  EXPECT_EQ(r.to_vector<int>()[3], 12);
  EXPECT_EQ(reshape(a, {-1, 4}).shape(), (Shape{6, 4}));
  EXPECT_THROW(reshape(a, {5, -1}), std::invalid_argument);
  // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits, so the product of the known extents has to be
  // checked before it is used to work out the -1.
  EXPECT_THROW(reshape(a, {int64_t(1) << 62, 4, -1}), std::invalid_argument);  // no overflow either
  // An empty shape's other extents still multiply (in strides, over some of the axes).
  EXPECT_EQ(zeros({int64_t(1) << 40, 0, int64_t(1) << 20}).size(), 0);
  // The zero extent does not excuse the others: 2^62 * 4 overflows and throws, while the 2^40 *
  // 2^20 = 2^60 above fits.
  EXPECT_THROW(zeros({0, int64_t(1) << 62, 4}), std::invalid_argument);
  EXPECT_THROW(transpose(a, {0, 0, 1}), std::invalid_argument);
  // The axes refer to the expanded result, {1, 2, 3, 4, 1}. Squeezing without a list drops every
  // extent of 1, and a has none of its own, so its shape comes back.
  EXPECT_EQ(squeeze(expand_dims(a, {0, -1})).shape(), a.shape());
  EXPECT_THROW(squeeze(a, {1}), std::invalid_argument);
}

TEST(Ops, JoinSplitRepeatPad) {
  Array a = iota({2, 2}), b = iota({2, 1}, int32);
  // The int32 input is promoted to float32, and its values 0 and 1 become the last column.
  Array c = concatenate({a, b}, 1);
  EXPECT_EQ(c.dtype(), float32);
  EXPECT_EQ(c.to_vector<int>(), (std::vector<int>{0, 1, 0, 2, 3, 1}));
  EXPECT_THROW(concatenate({a, iota({3, 1})}, 1), std::invalid_argument);
  EXPECT_EQ(stack({arange(2), arange(2)}, 1).to_vector<int>(), (std::vector<int>{0, 0, 1, 1}));
  auto parts = split(iota({6}), 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].to_vector<int>(), (std::vector<int>{4, 5}));
  // A vector gives cut positions, not a number of parts: 1 and 4 cut six elements into [0, 1), [1,
  // 4) and [4, 6).
  auto uneven = split(iota({6}), std::vector<int64_t>{1, 4});
  EXPECT_EQ(uneven[1].to_vector<int>(), (std::vector<int>{1, 2, 3}));
  EXPECT_THROW(split(iota({5}), 2), std::invalid_argument);
  EXPECT_EQ(repeat(iota({2, 2}), 2, 1).to_vector<int>(), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(tile(arange(2), {2}).to_vector<int>(), (std::vector<int>{0, 1, 0, 1}));
  // The pair {1, 2} puts one fill value before the data and two after it.
  Array p = pad(arange(1, 3, 1), {0}, {{1, 2}}, Array(9));
  EXPECT_EQ(p.to_vector<int>(), (std::vector<int>{9, 1, 2, 9, 9}));
}

TEST(Ops, CastsTruncateSaturateAndZeroNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Array x({-2.7f, -0.5f, 0.5f, 2.7f, 300.0f, -300.0f, nan, inf, -inf, 3e9f}, {10});
  struct Case {
    Dtype to;
    std::vector<int64_t> want;
  };
  // Fractions are dropped towards zero, values out of range stop at the nearest limit and NaN
  // becomes 0. 3e9 is exact in float32, so it saturates int32 but passes unchanged into uint32 and
  // int64. bool_ tests for non-zero without truncating first, so 0.5 and NaN are both 1.
  const Case cases[] = {
      {int8, {-2, 0, 0, 2, 127, -128, 0, 127, -128, 127}},
      {uint8, {0, 0, 0, 2, 255, 0, 0, 255, 0, 255}},
      {int16, {-2, 0, 0, 2, 300, -300, 0, 32767, -32768, 32767}},
      {int32, {-2, 0, 0, 2, 300, -300, 0, 2147483647, -2147483648LL, 2147483647}},
      {uint32, {0, 0, 0, 2, 300, 0, 0, 4294967295LL, 0, 3000000000LL}},
      {int64, {-2, 0, 0, 2, 300, -300, 0, INT64_MAX, INT64_MIN, 3000000000LL}},
      {bool_, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(astype(x, c.to).to_vector<int64_t>(), c.want) << dtype_name(c.to);
  // Halves round to nearest even and overflow to infinity.
  Array h = astype(Array({1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 70000.0f, 1e-8f}, {4}), float16);
  // float16 steps by 2/2048 just above 1. 1 + 1/2048 lies midway and goes down to the even 1,
  // while 1 + 3/2048 goes up to 1 + 4/2048. 70000 is past the largest finite half, 65504, and 1e-8
  // is under half the smallest subnormal, about 6e-8.
  EXPECT_EQ(h.to_vector<float>(), (std::vector<float>{1.0f, 1.0f + 4.0f / 2048, inf, 0.0f}));
  Array bf = astype(Array({1.0f + 1.0f / 256, 3.0e38f}, {2}), bfloat16);
  // bfloat16 steps by 2/256 above 1, so 1 + 1/256 is a tie and goes to the even neighbour, 1.
  EXPECT_EQ(bf.to_vector<float>()[0], 1.0f);
  // Integer to narrower integer wraps, as a C cast.
  EXPECT_EQ(astype(Array({300, -1}, {2}, int32), uint8).to_vector<int>(), (std::vector<int>{44, 255}));
  EXPECT_TRUE(std::isnan(astype(Array(nan), float16).item<float>()));
}

TEST(Ops, ElementWiseMaths) {
  Array a({-7, 7, 5}, {3}, int32), b({2, -2, 0}, {3}, int32);
  // The quotient rounds down, not towards zero: -7 / 2 = -3.5 gives -4. The remainder then takes
  // the divisor's sign, -7 - 2 * -4 = 1. An integer zero divisor gives 0 in both.
  EXPECT_EQ(floor_divide(a, b).to_vector<int>(), (std::vector<int>{-4, -4, 0}));
  EXPECT_EQ(remainder(a, b).to_vector<int>(), (std::vector<int>{1, -1, 0}));
  EXPECT_EQ(divide(a, Array(2)).dtype(), float32);
  EXPECT_EQ(divide(a, Array(2)).to_vector<float>(), (std::vector<float>{-3.5f, 3.5f, 2.5f}));
  EXPECT_EQ(power(Array({2, 3}, {2}, int32), Array(3)).to_vector<int>(), (std::vector<int>{8, 27}));
  // Both operands are int8 and so is the result: 200 wraps to 200 - 256 = -56.
  EXPECT_EQ((Array({100}, {1}, int8) + Array({100}, {1}, int8)).to_vector<int>()[0], -56);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Array f({1.0f, nan, -3.0f}, {3});
  EXPECT_TRUE(std::isnan(maximum(f, Array(0.0f)).to_vector<float>()[1]));
  EXPECT_EQ(clip(f, Array(-1.0f), Array(0.5f)).to_vector<float>()[2], -1.0f);
  EXPECT_EQ(equal(f, f).to_vector<int>(), (std::vector<int>{1, 0, 1}));
  // The comparison must happen in a floating type. Converting 2.5 to uint32 would make it 2, and 2
  // < 2 would be false.
  EXPECT_EQ(less(Array({1, 2}, {2}, uint32), Array(2.5)).to_vector<int>(), (std::vector<int>{1, 1}));
  EXPECT_EQ(exp(Array({0}, {1}, int32)).dtype(), float32);
  // abs clears the sign of -0 (as numpy) and leaves the most negative integer as it is.
  for (Dtype t : {float32, float16, bfloat16})
    EXPECT_FALSE(std::signbit(abs(astype(Array({-0.0f}, {1}), t)).to_vector<float>()[0])) << dtype_name(t);
  EXPECT_EQ(abs(Array::from_vector<int64_t>({INT64_MIN, -5}, {2}, int64)).to_vector<int64_t>(),
            (std::vector<int64_t>{INT64_MIN, 5}));
  EXPECT_NEAR(erf(Array(0.5f)).item<float>(), 0.5204999f, 1e-6f);
  EXPECT_EQ(round(Array({0.5f, 1.5f, 2.5f, -0.5f}, {4})).to_vector<float>(),
            (std::vector<float>{0, 2, 2, -0.0f}));
  // Half-precision operands, same shape, scalar first, and a strided view.
  Array h = astype(Array({1.5f, -2.0f, 3.25f}, {3}), float16);
  EXPECT_EQ((h * h).to_vector<float>(), (std::vector<float>{2.25f, 4.0f, 10.5625f}));
  // The scalar does not widen the result: the array's bfloat16 wins although the 1.0 comes first.
  Array hb = Array(1.0) - astype(h, bfloat16);
  EXPECT_EQ(hb.dtype(), bfloat16);
  EXPECT_EQ(hb.to_vector<float>(), (std::vector<float>{-0.5f, 3.0f, -2.25f}));
  Array sq = reshape(astype(arange(4), float16), {2, 2});
  EXPECT_EQ((transpose(sq) + sq).to_vector<float>(), (std::vector<float>{0, 3, 3, 6}));
  Array w = where(Array({true, false}, {2}, bool_), Array({1, 2}, {2}, int32), Array(0.5));
  EXPECT_EQ(w.dtype(), float32);
  EXPECT_EQ(w.to_vector<float>(), (std::vector<float>{1.0f, 0.5f}));
}

TEST(Ops, WhereTakesEveryNonZeroConditionAsTrue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Array cond;
    std::vector<int> want;  // 1 where x is picked, 2 where y
  };
  // NaN picks x and -0.0 picks y. Converting the condition to an integer first would lose 0.5, and
  // narrowing 256 to eight bits would make it 0. The transposed case reads 0.5, 0.5, 0, 0.25, 0,
  // 0, so it fails if strides are ignored.
  const Case cases[] = {
      {Array({0.5f, 0.0f, nan, -0.0f, -0.25f}, {5}), {1, 2, 1, 2, 1}},
      {astype(Array({0.5f, 0.0f, -1e-3f}, {3}), bfloat16), {1, 2, 1}},
      {Array({0, -3, 256}, {3}, int32), {2, 1, 1}},
      {Array(0.5f), {1}},
      {transpose(Array({0.5f, 0.0f, 0.0f, 0.5f, 0.25f, 0.0f}, {2, 3})), {1, 1, 2, 1, 2, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(where(c.cond, Array(1), Array(2)).to_vector<int>(), c.want) << dtype_name(c.cond.dtype());
}

TEST(Ops, IntegerSortsAreExact) {
  // Neighbours that float32 would round to one value.
  struct Case {
    Array a;
    std::vector<int64_t> sorted;
  };
  // From 2^53 on, a double cannot hold every integer either: big + 1 would round to big, so
  // sorting through double would lose the order too.
  const int64_t big = int64_t(1) << 53;
  const Case cases[] = {
      {Array({16777217, 16777216, -16777216, -16777217}, {4}, int32),
       {-16777217, -16777216, 16777216, 16777217}},
      {Array::from_vector<int64_t>({big + 1, big, INT64_MIN, INT64_MAX, big - 1}, {5}, int64),
       {INT64_MIN, big - 1, big, big + 1, INT64_MAX}},
      {Array::from_vector<uint32_t>({4294967295u, 4294967294u, 0u}, {3}, uint32),
       {0, 4294967294LL, 4294967295LL}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sort(c.a).to_vector<int64_t>(), c.sorted) << dtype_name(c.a.dtype());
    EXPECT_EQ(take(c.a, argsort(c.a), 0).to_vector<int64_t>(), c.sorted) << dtype_name(c.a.dtype());
  }
  // Along an outer axis, equal keys keeping their order.
  EXPECT_EQ(argsort(Array({16777217, 16777216, 7, 16777216, 16777217, 7}, {2, 3}, int32), 0).to_vector<int>(),
            (std::vector<int>{1, 0, 0, 0, 1, 1}));
}

TEST(Ops, ReductionsMatchNumpy) {
  const Array& x = ref("reduce.x");
  expect_close(var(x, {1}), ref("reduce.var_axis1"), 1e-5f);
  expect_close(mean(x, {0, 2}), ref("reduce.mean_axis02"));
  EXPECT_EQ(argmax(x, 2).to_vector<uint32_t>(), ref("reduce.argmax_axis2").to_vector<uint32_t>());
  EXPECT_EQ(argmax(x, 2).dtype(), uint32);
  EXPECT_EQ(sum(x, {1}, true).shape(), (Shape{3, 1, 5}));
  EXPECT_EQ(sum(Array({true, true, false}, {3}, bool_)).dtype(), int32);
  // A sum over no elements is 0, but a maximum has no such starting value, so max of an empty
  // array throws below.
  EXPECT_EQ(sum(zeros({0, 3}), {0}).to_vector<float>(), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(max(Array({1, 5, 3}, {3}, int32)).item<int>(), 5);
  EXPECT_EQ(argmax(Array({1, 5, 5}, {3}, int32)).item<int>(), 1);  // first of equals
  EXPECT_THROW(max(zeros({0})), std::invalid_argument);
  EXPECT_THROW(sum(x, {3}), std::invalid_argument);
  EXPECT_EQ(cumsum(arange(4), 0).to_vector<int>(), (std::vector<int>{0, 1, 3, 6}));
  // 64-bit sums wrap as sum's do.
  EXPECT_EQ(cumsum(Array::from_vector<int64_t>({INT64_MAX, 1}, {2}, int64), 0).to_vector<int64_t>(),
            (std::vector<int64_t>{INT64_MAX, INT64_MIN}));
  // The result is 1000 + ln 2. Taking exp(1000) directly would overflow float32 to infinity.
  EXPECT_NEAR(logsumexp(Array({1000.0f, 1000.0f}, {2})).item<float>(), 1000.6931f, 1e-3f);
}

TEST(Ops, GathersCheckBounds) {
  Array table = iota({4, 3});
  Array rows = take(table, Array({3, 0, -1}, {3}, int32), 0);
  EXPECT_EQ(rows.shape(), (Shape{3, 3}));
  EXPECT_EQ(rows.to_vector<int>(), (std::vector<int>{9, 10, 11, 0, 1, 2, 9, 10, 11}));
  // With four rows the valid indices run from -4 to 3, so 4 and -5 are the first ones outside at
  // either end.
  EXPECT_THROW(take(table, Array({4}, {1}, int32), 0), std::out_of_range);
  EXPECT_THROW(take(table, Array({-5}, {1}, int32), 0), std::out_of_range);
  EXPECT_THROW(take(table, Array({1.0f}, {1}), 0), std::invalid_argument);
  Array idx({2, 0, 1, 1}, {2, 2}, int32);
  // Each row uses its own column index: 3 * 0 + 2 = 2, 3 * 1 + 0 = 3, 3 * 2 + 1 = 7 and 3 * 3 + 1
  // = 10.
  EXPECT_EQ(take_along_axis(table, Array({2, 0, 1, 1}, {4, 1}, int32), 1).to_vector<int>(),
            (std::vector<int>{2, 3, 7, 10}));
  EXPECT_THROW(take_along_axis(table, Array({3}, {1, 1}, int32), 1), std::out_of_range);
  // The scalar is broadcast over the indices, setting column 2 of row 0 and column 0 of row 1.
  Array put = put_along_axis(zeros({2, 3}), Array({2, 0}, {2, 1}, int32), Array(1.0f), 1);
  EXPECT_EQ(put.to_vector<int>(), (std::vector<int>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(sort(Array({3, 1, 2}, {3}, int32)).to_vector<int>(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(topk(Array({3, 1, 4, 1, 5}, {5}, int32), 2).to_vector<int>(), (std::vector<int>{5, 4}));
}

TEST(Ops, MatmulMatchesNumpyAndBroadcasts) {
  expect_close(matmul(ref("matmul.a"), ref("matmul.b")), ref("matmul.out"), 1e-5f);
  // Half inputs are widened and the result keeps the half type.
  Array h = matmul(astype(ref("matmul.a"), float16), astype(ref("matmul.b"), float16));
  EXPECT_EQ(h.dtype(), float16);
  expect_close(h, ref("matmul.out"), 2e-2f);
  // Batch broadcasting, transposed views, vectors.
  Array a = iota({2, 1, 3, 4});
  Array b = transpose(iota({3, 5, 4}), {0, 2, 1});  // [3, 4, 5], strided
  Array c = matmul(a, b);
  EXPECT_EQ(c.shape(), (Shape{2, 3, 3, 5}));
  // The same product spelled out: {2, 1, 3, 4, 1} times {2, 3, 1, 4, 5} broadcasts to {2, 3, 3, 4,
  // 5}, and summing the shared axis of 4 leaves {2, 3, 3, 5}.
  Array expect = sum(multiply(expand_dims(a, -1), expand_dims(broadcast_to(b, {2, 3, 4, 5}), 2)), {-2});
  expect_close(c, expect);
  EXPECT_EQ(matmul(astype(arange(3), float32), iota({3})).shape(), Shape{});
  // Transposed operands (as a Linear layer's W^T), on either side, batched or not.
  Array w = iota({5, 4});
  Array x = iota({2, 3, 4});
  // Entry [n, i, j] is row i of x[n] dotted with row j of w, which is what multiplying by w's
  // transpose must give.
  Array want = sum(multiply(expand_dims(x, 2), reshape(w, {1, 1, 5, 4})), {-1});
  expect_close(matmul(x, transpose(w)), want);
  expect_close(matmul(transpose(iota({4, 3})), transpose(w)),
               sum(multiply(expand_dims(transpose(iota({4, 3})), 1), expand_dims(w, 0)), {-1}));
  expect_close(matmul(astype(x, bfloat16), transpose(astype(w, bfloat16))), want, 1e-2f);
  EXPECT_THROW(matmul(iota({2, 3}), iota({2, 3})), std::invalid_argument);
  // The inner extents agree here, so it is the integer type that is refused.
  EXPECT_THROW(matmul(zeros({2, 2}, int32), zeros({2, 2}, int32)), std::invalid_argument);
}

TEST(Ops, SoftmaxIsStableAndMatchesNumpy) {
  expect_close(softmax(ref("softmax.x")), ref("softmax.out"), 1e-5f);
  // exp(1000) is infinite in float32, so dividing plain exponentials would give NaN; the two equal
  // scores must still share the weight.
  Array big = softmax(Array({1000.0f, 1000.0f, -1000.0f}, {3}));
  EXPECT_NEAR(big.to_vector<float>()[0], 0.5f, 1e-6f);
  Array h = softmax(astype(ref("softmax.x"), bfloat16), {0});
  EXPECT_EQ(h.dtype(), bfloat16);
  // Each column must sum to 1, within a tolerance wide enough for bfloat16's 8 significant bits.
  expect_close(sum(h, {0}), ones({7}), 2e-2f);
}

TEST(Ops, CreationAndFloat64Files) {
  EXPECT_EQ(arange(0.0, 1.0, 0.25).to_vector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(arange(5).dtype(), int32);
  // linspace includes its end point, whereas arange above stops before it.
  EXPECT_EQ(linspace(0, 1, 5).to_vector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(full({2}, Array(7), float16).to_vector<float>(), (std::vector<float>{7, 7}));
  EXPECT_EQ(eye(2).to_vector<int>(), (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(tri(2, 3, 0).to_vector<int>(), (std::vector<int>{1, 0, 0, 1, 1, 0}));
  const Array& f = ref("f64.value");
  EXPECT_EQ(f.dtype(), float32);
  EXPECT_EQ(f.to_vector<float>(), (std::vector<float>{1.5f, -2.25f, 1e-3f}));
}
