#include "tensor/Dtype.h"

#include <stdexcept>

namespace tensor {

namespace {

using V = Dtype::Val;
constexpr V b = V::bool_, u8 = V::uint8, u32 = V::uint32, i8 = V::int8, i16 = V::int16, i32 = V::int32,
            i64 = V::int64, f16 = V::float16, bf = V::bfloat16, f32 = V::float32;

// MLX's promotion, restricted to the types we hold. Row: left operand, column: right.
// Integers meeting a float take the float; float16 meeting bfloat16 widens to float32.
constexpr V kPromotion[kDtypeCount][kDtypeCount] = {
    //          bool  u8    u32   i8    i16   i32   i64   f16   bf16  f32
    /* bool */ {b, u8, u32, i8, i16, i32, i64, f16, bf, f32},
    /* u8   */ {u8, u8, u32, i16, i16, i32, i64, f16, bf, f32},
    /* u32  */ {u32, u32, u32, i64, i64, i64, i64, f16, bf, f32},
    /* i8   */ {i8, i16, i64, i8, i16, i32, i64, f16, bf, f32},
    /* i16  */ {i16, i16, i64, i16, i16, i32, i64, f16, bf, f32},
    /* i32  */ {i32, i32, i64, i32, i32, i32, i64, f16, bf, f32},
    /* i64  */ {i64, i64, i64, i64, i64, i64, i64, f16, bf, f32},
    /* f16  */ {f16, f16, f16, f16, f16, f16, f16, f16, f32, f32},
    /* bf16 */ {bf, bf, bf, bf, bf, bf, bf, f32, bf, f32},
    /* f32  */ {f32, f32, f32, f32, f32, f32, f32, f32, f32, f32},
};

}  // namespace

size_t Dtype::size() const {
  switch (val) {
    case V::bool_:
    case V::uint8:
    case V::int8: return 1;
    case V::int16:
    case V::float16:
    case V::bfloat16: return 2;
    case V::uint32:
    case V::int32:
    case V::float32: return 4;
    case V::int64: return 8;
    case V::kSentinel: break;
  }
  throw std::invalid_argument("[dtype] invalid dtype");
}

Dtype::Kind Dtype::kind() const {
  switch (val) {
    case V::bool_: return Kind::boolean;
    case V::uint8:
    case V::uint32: return Kind::unsigned_int;
    case V::int8:
    case V::int16:
    case V::int32:
    case V::int64: return Kind::signed_int;
    default: return Kind::floating;
  }
}

Dtype promote_types(Dtype a, Dtype b) { return kPromotion[static_cast<int>(a.val)][static_cast<int>(b.val)]; }

std::string dtype_name(Dtype t) {
  static const char* names[kDtypeCount] = {"bool",  "uint8", "uint32",  "int8",     "int16",
                                           "int32", "int64", "float16", "bfloat16", "float32"};
  const int i = static_cast<int>(t.val);
  return i < kDtypeCount ? names[i] : "invalid";
}

}  // namespace tensor
