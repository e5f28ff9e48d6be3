// The downscaler's batched power against the C library's powf, bit for bit,
// through every instruction set that this processor runs: a few million
// inputs per exponent, drawn from the whole non-negative float range, from
// the range of ordinary distances, from the edges of the guard band where
// the closed form is only just trusted, and the inputs at which powf is
// furthest from the correctly rounded result.  Catches a C library whose
// powf rounds differently from the one the guard band was measured on.
#include <math.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu_features.hpp"
#include "dpid_pow.hpp"
#include "float_bits.hpp"

using namespace vorelkan;
using namespace vorelkan::dpid_detail;

namespace {

int failures = 0;

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Midpoint distance of the closed form in 2^-29 ulps, as the guard sees it.
std::int64_t midpoint_distance(PowForm form, float d) {
  const double y = pow_closed_form(form, static_cast<double>(d));
  std::int64_t b;
  std::memcpy(&b, &y, sizeof b);
  const std::int64_t m = (b & ((std::int64_t{1} << 29) - 1)) - (std::int64_t{1} << 28);
  return m < 0 ? -m : m;
}

// Inputs at which powf is furthest from the correctly rounded closed form
// (found by tools/pow_exhaustive.cpp); the guard must send them to powf.
// One per closed form: l = 0.5, 2, -1, 0.25, 1.5, -0.5 in turn.
const std::uint32_t kWorst[] = {0x0c71ae67, 0x2cfe23e2, 0x0783a8e1, 0x0978808d, 0x497d6d60, 0x2283d4b5};

std::vector<float> inputs_for(PowForm form, std::mt19937& rng) {
  std::vector<float> in;
  // Special and boundary values: zeros, subnormals, the normal range's ends,
  // infinity, NaNs (quiet, signalling, with payload), results that overflow
  // or underflow.
  const std::uint32_t specials[] = {0x00000000, 0x00000001, 0x007fffff, 0x00800000, 0x3f800000,
                                    0x7f7fffff, 0x7f800000, 0x7fc00000, 0x7fa00001, 0x7fffffff,
                                    0x5f800000, 0x1f800000, 0x1f7fffff, 0x5f7fffff, 0x7e800000,
                                    0x00400000, 0x20000000, 0x60000000};
  for (std::uint32_t b : specials) in.push_back(from_bits(b));
  for (std::uint32_t b : kWorst) {
    for (int k = -64; k <= 64; ++k) in.push_back(from_bits(b + k));
  }
  // Exponents without a closed form only pass powf through: fewer samples.
  const int samples = form == PowForm::general ? 100000 : 1000000;
  std::uniform_int_distribution<std::uint32_t> any(0, 0x7fffffff);
  for (int i = 0; i < samples; ++i) in.push_back(from_bits(any(rng)));
  std::uniform_real_distribution<float> ordinary(0.0f, 4.0f);
  for (int i = 0; i < samples; ++i) in.push_back(ordinary(rng));
  // Both sides of the guard band's edge.
  if (form != PowForm::general && form != PowForm::identity) {
    std::size_t edge = 0;
    for (int tries = 0; tries < 40000000 && edge < 500000; ++tries) {
      const float d = (edge & 1) ? from_bits(any(rng)) : ordinary(rng);
      const std::int64_t dist = midpoint_distance(form, d);
      if (dist >= kPowGuard / 2 && dist <= 2 * kPowGuard) {
        in.push_back(d);
        ++edge;
      }
    }
  }
  return in;
}

void check(float l, std::mt19937& rng) {
  const PowForm form = pow_form(l);
  const std::vector<float> in = inputs_for(form, rng);
  std::vector<float> expected(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) expected[i] = ::powf(in[i], l);
  for (int k = 0; k < 3; ++k) {
    const SimdLevel level = static_cast<SimdLevel>(k);
    if (!simd_level_available(level)) continue;
    std::vector<float> out = in;
    // Uneven batch lengths reach every vector tail.
    const PowBatch batch = pow_batch_for(level);
    for (std::size_t at = 0, step = 1; at < out.size(); at += step, step = step % 4093 + 7) {
      batch(out.data() + at, std::min(step, out.size() - at), l, form);
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const bool nan = std::isnan(expected[i]);
      const bool same = nan ? std::isnan(out[i]) && (form == PowForm::identity || bits(out[i]) == bits(expected[i]))
                            : bits(out[i]) == bits(expected[i]);
      if (!same) {
        if (bad < 3) {
          std::fprintf(stderr, "l=%g %s: powf(%a) = %a (%08x), batch gives %a (%08x)\n", l,
                       simd_level_name(level), in[i], expected[i], bits(expected[i]), out[i], bits(out[i]));
        }
        ++bad;
      }
    }
    if (bad != 0) {
      std::fprintf(stderr, "l=%g %s: %zu of %zu differ\n", l, simd_level_name(level), bad, in.size());
      ++failures;
    }
  }
}

}  // namespace

int main() {
  std::mt19937 rng(2024);
  // The exponents with closed forms, and some that must go to powf.
  const float exponents[] = {1.0f, 0.5f, 2.0f, -1.0f, 0.25f, 1.5f, -0.5f, 0.7f, 3.0f, -2.0f,
                             0.5000001f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
  for (float l : exponents) check(l, rng);
  if (failures == 0) std::printf("test_dpid_pow: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
