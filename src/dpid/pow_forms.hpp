// The closed forms of the power and the guard that decides where a lane may
// keep one, written once for the batched power of every kernel set and for
// the tools that check it against powf.  Each form is evaluated in double
// as written: a double, or a vector of doubles with `root` its correctly
// rounded square root.
//
// Everything here has internal linkage, so each kernel set's translation
// unit gets a copy built for its own target.
#pragma once

#include <cstdint>
#include <cstring>

#include "dpid/pow.hpp"

namespace vorelkan::dpid {
namespace {

// `root` is the correctly rounded square root of a D.
template <PowForm F, typename D, typename Root>
inline D closed_form(D x, Root root) {
  if constexpr (F == PowForm::sqrt) return root(x);
  if constexpr (F == PowForm::square) return x * x;
  if constexpr (F == PowForm::reciprocal) return 1.0 / x;
  if constexpr (F == PowForm::fourth_root) return root(root(x));
  if constexpr (F == PowForm::three_halves) return x * root(x);
  if constexpr (F == PowForm::reciprocal_sqrt) return 1.0 / root(x);
  return x;
}

template <PowForm F>
inline double closed_form(double x) {
  return closed_form<F>(x, [](double v) { return __builtin_sqrt(v); });
}

// One lane of a closed form chosen at run time, for the checks that scan
// inputs against powf.
inline double pow_closed_form(PowForm form, double x) {
  switch (form) {
    case PowForm::sqrt: return closed_form<PowForm::sqrt>(x);
    case PowForm::square: return closed_form<PowForm::square>(x);
    case PowForm::reciprocal: return closed_form<PowForm::reciprocal>(x);
    case PowForm::fourth_root: return closed_form<PowForm::fourth_root>(x);
    case PowForm::three_halves: return closed_form<PowForm::three_halves>(x);
    case PowForm::reciprocal_sqrt: return closed_form<PowForm::reciprocal_sqrt>(x);
    default: return x;
  }
}

constexpr std::int64_t kLow29 = (std::int64_t{1} << 29) - 1;
constexpr std::int64_t kBandLow = (std::int64_t{1} << 28) - kPowGuard;   // below: far enough under a midpoint
constexpr std::int64_t kBandHigh = (std::int64_t{1} << 28) + kPowGuard;  // above: far enough over it

// The distance of y from the midpoint between the two floats around it, in
// 2^-29 float ulps (meaningful where y rounds to a normal float).
inline std::int64_t midpoint_distance(double y) {
  std::int64_t b;
  std::memcpy(&b, &y, sizeof b);
  const std::int64_t m = (b & kLow29) - (std::int64_t{1} << 28);
  return m < 0 ? -m : m;
}

// Whether y rounds to a normal float.
inline bool normal_float_result(double y) {
  std::int64_t b;
  std::memcpy(&b, &y, sizeof b);
  return b >= kPowLowest && b < kPowHighest;
}

// Whether a lane may keep the closed form y rounded to float: a normal float
// result, and y farther than the guard band from the midpoint between the
// two floats around it.  The vector copies test the same with kBandLow and
// kBandHigh.
inline bool guard_passes(double y) {
  return normal_float_result(y) && midpoint_distance(y) > kPowGuard;
}

}  // namespace
}  // namespace vorelkan::dpid
