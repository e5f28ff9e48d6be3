// Conversions from float to integers with every input defined: a plain cast
// of an out-of-range or NaN float is undefined behaviour.
#pragma once

#include <cstdint>
#include <limits>

namespace vorelkan {

// NaN and negatives give 0, values at or above 2^64 the largest value.
inline std::uint64_t saturating_u64(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// NaN gives 0; values outside the range give the nearer end.
inline std::int64_t saturating_i64(float value) {
  if (value != value) return 0;
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace vorelkan
