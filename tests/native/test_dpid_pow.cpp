// The downscaler's batched power against the C library's powf, bit for bit,
// through every kernel set that this processor runs: a few million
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
#include <vector>

#include "dpid/pow.hpp"
#include "dpid/pow_forms.hpp"
#include "harness.hpp"
#include "kernel_sets/kernel_set.hpp"

using namespace vorelkan;
using namespace vorelkan::dpid;

namespace {

using harness::bits;
using harness::from_bits;

// Midpoint distance of the closed form in 2^-29 ulps, as the guard sees it.
std::int64_t midpoint_distance(PowForm form, float d) {
  return vorelkan::dpid::midpoint_distance(pow_closed_form(form, static_cast<double>(d)));
}

// Inputs at which powf is furthest from the correctly rounded closed form
// (found by tools/pow_exhaustive.cpp); the guard must send them to powf.
// One per closed form: l = 0.5, 2, -1, 0.25, 1.5, -0.5 in turn.
const std::uint32_t kWorst[] = {0x0c71ae67, 0x2cfe23e2, 0x0783a8e1, 0x0978808d, 0x497d6d60, 0x2283d4b5};

std::vector<float> inputs_for(PowForm form, harness::Random& random) {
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
  auto any = [&] { return from_bits(random.next() & 0x7fffffff); };
  auto ordinary = [&] { return random.uniform(0.0f, 4.0f); };
  for (int i = 0; i < samples; ++i) in.push_back(any());
  for (int i = 0; i < samples; ++i) in.push_back(ordinary());
  // Both sides of the guard band's edge.
  if (form != PowForm::general && form != PowForm::identity) {
    std::size_t edge = 0;
    for (int tries = 0; tries < 40000000 && edge < 500000; ++tries) {
      const float d = (edge & 1) ? any() : ordinary();
      const std::int64_t dist = midpoint_distance(form, d);
      if (dist >= kPowGuard / 2 && dist <= 2 * kPowGuard) {
        in.push_back(d);
        ++edge;
      }
    }
  }
  return in;
}

void check(float l, harness::Random& random) {
  const PowForm form = pow_form(l);
  const std::vector<float> in = inputs_for(form, random);
  std::vector<float> expected(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) expected[i] = ::powf(in[i], l);
  for (const vorelkan::KernelSet* set : harness::sets_under_test()) {
    std::vector<float> out = in;
    ++harness::compared;
    // Uneven batch lengths reach every vector tail.
    const PowBatch batch = set->dpid.pow;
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
                       set->name, in[i], expected[i], bits(expected[i]), out[i], bits(out[i]));
        }
        ++bad;
      }
    }
    if (bad != 0) {
      std::fprintf(stderr, "l=%g %s: %zu of %zu differ\n", l, set->name, bad, in.size());
      ++harness::failures;
    }
  }
}

}  // namespace

int main() {
  harness::Random random(2024);
  // The exponents with closed forms, and some that must go to powf.
  const float exponents[] = {1.0f, 0.5f, 2.0f, -1.0f, 0.25f, 1.5f, -0.5f, 0.7f, 3.0f, -2.0f,
                             0.5000001f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
  for (float l : exponents) check(l, random);
  return harness::finish("test_dpid_pow");
}
