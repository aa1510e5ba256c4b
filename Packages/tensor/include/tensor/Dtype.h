/*
 * Wraps a one-byte enumerator in a small value type that can be copied, compared and used in
 * constant expressions. Code that needs the C++ type behind a Dtype switches on val, as
 * detail::dispatch does. The enum, the named constants and the table after them list the types in
 * one order and must change together.
 */
#pragma once
// Element types of arrays and MLX's promotion between them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tensor {

struct Dtype {
  enum class Val : uint8_t {
    bool_,
    uint8,
    uint32,
    int8,
    int16,
    int32,
    int64,
    float16,
    bfloat16,
    float32,
    // Must stay last: its value, 10, is the count of types before it.
    kSentinel
  };
  enum class Kind : uint8_t { boolean, unsigned_int, signed_int, floating };

  Val val = Val::float32;

  constexpr Dtype() = default;
  constexpr Dtype(Val v) : val(v) {}
  constexpr bool operator==(const Dtype&) const = default;

  size_t size() const;  // bytes per element
  Kind kind() const;
  bool is_floating() const { return kind() == Kind::floating; }
  // Kind::boolean satisfies neither this nor is_floating().
  bool is_integral() const { return kind() == Kind::signed_int || kind() == Kind::unsigned_int; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_};
inline constexpr Dtype uint8{Dtype::Val::uint8};
inline constexpr Dtype uint32{Dtype::Val::uint32};
inline constexpr Dtype int8{Dtype::Val::int8};
inline constexpr Dtype int16{Dtype::Val::int16};
inline constexpr Dtype int32{Dtype::Val::int32};
inline constexpr Dtype int64{Dtype::Val::int64};
inline constexpr Dtype float16{Dtype::Val::float16};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16};
inline constexpr Dtype float32{Dtype::Val::float32};

inline constexpr int kDtypeCount = static_cast<int>(Dtype::Val::kSentinel);
// A type left out here would leave a trailing default entry, a second float32.
inline constexpr Dtype kAllDtypes[kDtypeCount] = {bool_, uint8, uint32,  int8,     int16,
                                                  int32, int64, float16, bfloat16, float32};

// The result type of a binary operation between two (non-weak) arrays.
Dtype promote_types(Dtype a, Dtype b);

// "float16", "int32", ... as MLX prints them.
std::string dtype_name(Dtype t);

}  // namespace tensor
