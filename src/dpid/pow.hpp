// powf(d, l) for many non-negative distances at once, with the C library's
// bits.
//
// For a few exponents the power has a short closed form in double precision
// (a square root, a product, a quotient).  That double is within a few
// double ulps of the true power, so rounding it to float gives the correctly
// rounded power; and the C library's powf, although not correctly rounded,
// returns the correctly rounded float whenever the true power is not close
// to a rounding boundary.  So a lane takes the rounded double only when the
// double lies farther than a guard band from the midpoint of the two floats
// around it, its result is a normal float, and its input is finite and
// non-zero; every other lane (and every other exponent) calls powf.  The
// wider copies take l = 0.5 from the float square root instead, with the
// same guard measured on its exact residual (dpid/pow_body.hpp).
// tools/pow_exhaustive.cpp checks this against powf on every non-negative
// float, with and without the FMA variant of the library's powf; the native
// test samples the same on every build.  Internal to the downscaler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/float_rules.hpp"

namespace vorelkan::dpid {

// The closed forms (dpid/pow_forms.hpp), each evaluated in double as written.
enum class PowForm : int {
  general = 0,      // powf itself
  identity,         // l = 1: powf(d, 1) is d
  sqrt,             // l = 0.5:  sqrt(d)
  square,           // l = 2:    d * d (exact in double)
  reciprocal,       // l = -1:   1 / d
  fourth_root,      // l = 0.25: sqrt(sqrt(d))
  three_halves,     // l = 1.5:  d * sqrt(d)
  reciprocal_sqrt,  // l = -0.5: 1 / sqrt(d)
};

PowForm pow_form(float l) noexcept;

// Half-width of the guard band around each midpoint, in units of 2^-29 of a
// float ulp (the double bits below a float's last place).  A lane whose
// double lies within it calls powf.
inline constexpr std::int64_t kPowGuard = std::int64_t{1} << 22;

// Bits of the double closed form: the smallest normal float and the rounding
// boundary above the largest finite float.
inline constexpr std::int64_t kPowLowest = 0x3810000000000000;   // 2^-126
inline constexpr std::int64_t kPowHighest = 0x47EFFFFFF0000000;  // FLT_MAX + ulp / 2

// values[i] = powf(values[i], l) for i < n, where form == pow_form(l).
// Bit-identical to calling powf, NaN payloads included.
typedef void (*PowBatch)(float* values, std::size_t n, float l, PowForm form);

}  // namespace vorelkan::dpid
