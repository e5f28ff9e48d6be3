// What every native test shares: checks that count failures, the bit
// comparison of floats, a seeded random source with the special values
// mixed in, and the kernel sets to run every comparison on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "kernel_choice.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace harness {

inline int failures = 0;
inline int checks = 0;    // every CHECK evaluated
inline int compared = 0;  // kernel-set results held to a reference
// Whether the program asked for the kernel sets under test, so that its
// summary names sets only when something ran on them.
inline bool asked_for_sets = false;

#define CHECK(condition)                                                                  \
  do {                                                                                    \
    ++::harness::checks;                                                                  \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
      ++::harness::failures;                                                              \
    }                                                                                     \
  } while (0)

inline std::uint32_t bits(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

inline float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Same bits, except that two NaNs need only both be NaN: which payload an
// operation on two NaNs keeps is the instruction's choice of operand order.
inline bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return bits(a) == bits(b);
}

// Same elements, with the first difference reported under `what`.
inline bool agrees(const float* got, const float* expected, std::size_t count, const char* what) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!same(got[k], expected[k])) {
      std::fprintf(stderr, "%s: element %zu is %a, expected %a\n", what, k,
                   static_cast<double>(got[k]), static_cast<double>(expected[k]));
      return false;
    }
  }
  return true;
}

// A linear congruential source: the same numbers on every machine and
// standard library.
class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_;
  }
  // Uniform in [lo, hi), 24 bits of resolution.
  float uniform(float lo, float hi) {
    return lo + static_cast<float>(next() >> 8) / 16777216.0f * (hi - lo);
  }
  // Mostly uniform in [lo, hi); about one value in 40 is one of the special
  // ones (NaN, infinities, -0, subnormals, the largest float).
  float value(float lo = -1.0f, float hi = 2.0f) {
    static const float kSpecials[] = {std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      -0.0f,
                                      0.0f,
                                      std::numeric_limits<float>::denorm_min(),
                                      -3.0e-39f,
                                      1.0e-38f,
                                      std::numeric_limits<float>::max()};
    const std::uint32_t r = next();
    if ((r >> 24) < 6) return kSpecials[(r >> 8) % (sizeof kSpecials / sizeof kSpecials[0])];
    return lo + static_cast<float>(r >> 8) / 16777216.0f * (hi - lo);
  }
  std::vector<float> values(std::size_t count, bool specials = true, float lo = -1.0f,
                            float hi = 2.0f) {
    std::vector<float> out(count);
    for (float& v : out) v = specials ? value(lo, hi) : uniform(lo, hi);
    return out;
  }

 private:
  std::uint32_t state_;
};

// Every kernel set this processor runs, best first, or only the one that
// VORELKAN_KERNEL_SET names (for instance under an emulator that lacks a
// wider unit).
inline std::vector<const vorelkan::KernelSet*> sets_under_test() {
  asked_for_sets = true;
  if (const vorelkan::KernelSet* forced = kernel_set_from_environment()) return {forced};
  std::vector<const vorelkan::KernelSet*> sets;
  for (const vorelkan::KernelSet* set : vorelkan::kernel_sets()) {
    if (vorelkan::runs_here(*set)) sets.push_back(set);
  }
  return sets;
}

// The message of the Failure that body() throws, or "" if it returns.
template <typename Body>
inline std::string failure_message(Body&& body) {
  try {
    body();
  } catch (const vorelkan::Failure& failure) {
    return failure.message();
  }
  return "";
}

// Prints the summary and gives the exit status.
inline int finish(const char* program) {
  std::string names;
  if (asked_for_sets) {
    for (const vorelkan::KernelSet* set : sets_under_test()) names += std::string(" ") + set->name;
  } else {
    names = " none, nothing here depends on one";
  }
  if (failures != 0) {
    std::fprintf(stderr, "%s: %d check(s) failed (%d checks, %d comparisons; kernel sets:%s)\n",
                 program, failures, checks, compared, names.c_str());
    return 1;
  }
  std::printf("%s: all checks passed (%d checks, %d comparisons; kernel sets:%s)\n", program,
              checks, compared, names.c_str());
  return 0;
}

}  // namespace harness
