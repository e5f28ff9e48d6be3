// Bit-level comparison of floats for the native tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

inline std::uint32_t bits(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// Same bits, except that two NaNs need only both be NaN: which payload an
// operation on two NaNs keeps is the instruction's choice of operand order.
inline bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return bits(a) == bits(b);
}
