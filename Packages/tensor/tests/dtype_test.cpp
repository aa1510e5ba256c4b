// Type promotion: every pair against MLX's rules stated independently of the table,
// and weak scalars.

#include <gtest/gtest.h>

#include "tensor/ops.h"

using namespace tensor;

namespace {

int bits_of(Dtype t) { return int(t.size()) * 8; }

// MLX's promotion, as its documentation states it.
Dtype expected_promotion(Dtype a, Dtype b) {
  using K = Dtype::Kind;
  // This must come first, because the same-kind branch below compares widths only and float16 and
  // bfloat16 are equally wide.
  if (a == b) return a;
  if (a.kind() == K::boolean) return b;
  if (b.kind() == K::boolean) return a;
  if (a.is_floating() && b.is_floating()) {
    if (a == float32 || b == float32) return float32;
    return float32;  // float16 with bfloat16
  }
  if (a.is_floating()) return a;  // integers meeting a float take the float
  if (b.is_floating()) return b;
  if (a.kind() == b.kind()) return bits_of(a) >= bits_of(b) ? a : b;
  // Signed with unsigned: the smallest signed type holding both.
  const Dtype u = a.kind() == K::unsigned_int ? a : b;
  // Booleans, floats and matching kinds have returned by now, so one operand is unsigned and the
  // other signed.
  const Dtype s = a.kind() == K::unsigned_int ? b : a;
  // An unsigned type needs a signed one of twice its width to hold its largest values. int8 with
  // uint8 needs max(8, 16) = 16 bits and gives int16, while int32 with uint8 needs max(32, 16) =
  // 32 and stays int32.
  const int need = std::max(bits_of(s), bits_of(u) * 2);
  for (Dtype t : {int8, int16, int32, int64})
    if (bits_of(t) >= need) return t;
  return int64;
}

}  // namespace

TEST(Dtype, PromotionOfEveryPairFollowsTheRules) {
  for (Dtype a : kAllDtypes)
    for (Dtype b : kAllDtypes) {
      EXPECT_EQ(promote_types(a, b), expected_promotion(a, b))
          << dtype_name(a) << " with " << dtype_name(b) << " gives " << dtype_name(promote_types(a, b));
      // Checks the order of the operands on the library's own results, without going through the
      // expected rules.
      EXPECT_EQ(promote_types(a, b), promote_types(b, a));
    }
}

TEST(Dtype, SizesAndNames) {
  const std::pair<Dtype, size_t> cases[] = {{bool_, 1},    {uint8, 1},  {uint32, 4}, {int8, 1},
                                            {int16, 2},    {int32, 4},  {int64, 8},  {float16, 2},
                                            {bfloat16, 2}, {float32, 4}};
  for (auto [t, size] : cases) EXPECT_EQ(t.size(), size) << dtype_name(t);
  EXPECT_EQ(dtype_name(bfloat16), "bfloat16");
}

TEST(Dtype, WeakScalarsKeepTheArrayType) {
  struct Case {
    Dtype array;
    Array scalar;
    Dtype expected;
  };
  // The kind of the scalar decides, not its value: 300 does not fit uint8, yet the result stays
  // uint8. The type changes only when the scalar is of a higher kind, as with 0.5 beside int32 or
  // 1 beside bool_.
  const Case cases[] = {
      {float16, Array(2.0), float16}, {bfloat16, Array(2.0), bfloat16}, {float16, Array(2), float16},
      {int8, Array(3), int8},         {uint8, Array(300), uint8},       {int32, Array(0.5), float32},
      {bool_, Array(1), int32},       {bool_, Array(true), bool_},      {bool_, Array(1.5), float32},
      {int64, Array(2.0f), float32},
  };
  for (const Case& c : cases) {
    Array a = zeros({2}, c.array);
    EXPECT_EQ(result_type(a, c.scalar), c.expected) << dtype_name(c.array);
    EXPECT_EQ(result_type(c.scalar, a), c.expected) << dtype_name(c.array);
  }
  // Two strong arrays promote normally; a float16 array times 2.0 stays float16.
  EXPECT_EQ((zeros({2}, float16) * zeros({2}, float32)).dtype(), float32);
  // 1.5, 2.0 and their product 3.0 are exact in float16, so the values can be compared without a
  // tolerance.
  Array h = multiply(full({2}, Array(1.5), float16), Array(2.0));
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_EQ(h.to_vector<float>(), (std::vector<float>{3.0f, 3.0f}));
}

TEST(Dtype, WeakScalarsCompareInTheArrayType) {
  // The scalar is taken in the array's type first, as numpy does: float16(0.1) == 0.1.
  struct Case {
    Dtype array;
    float value;
    Array scalar;
  };
  // Most of these values are not exact in the array's type. float16 steps by 2 from 2048 up, so
  // 2049 is rounded when stored, and bfloat16 does the same to 257. Comparing the stored value
  // with the unrounded scalar would find them unequal.
  const Case cases[] = {
      {float16, 0.1f, Array(0.1)},    {bfloat16, 0.1f, Array(0.1f)}, {float16, 2049.0f, Array(2049)},
      {bfloat16, 257.0f, Array(257)}, {float32, 0.1f, Array(0.1)},
  };
  for (const Case& c : cases) {
    const Array a = full({2}, Array(c.value), c.array);
    const std::string what = dtype_name(c.array) + " " + std::to_string(c.value);
    EXPECT_EQ(equal(a, c.scalar).to_vector<int>(), (std::vector<int>{1, 1})) << what;
    EXPECT_EQ(equal(c.scalar, a).to_vector<int>(), (std::vector<int>{1, 1})) << what;
    EXPECT_EQ(not_equal(a, c.scalar).to_vector<int>(), (std::vector<int>{0, 0})) << what;
    // Rounding moves the stored value to one side of the scalar, so a comparison in a wider type
    // could also make one of these strict orderings true.
    EXPECT_EQ(less(a, c.scalar).to_vector<int>(), (std::vector<int>{0, 0})) << what;
    EXPECT_EQ(greater(c.scalar, a).to_vector<int>(), (std::vector<int>{0, 0})) << what;
    EXPECT_EQ(less_equal(c.scalar, a).to_vector<int>(), (std::vector<int>{1, 1})) << what;
  }
  // A strong float32 operand still compares in float32.
  EXPECT_EQ(equal(full({1}, Array(0.1f), float16), astype(Array(0.1f), float32)).item<int>(), 0);
}
