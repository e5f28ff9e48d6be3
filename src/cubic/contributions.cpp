#include "cubic/contributions.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/array_limits.hpp"
#include "core/failure.hpp"
#include "core/numeric.hpp"

namespace vorelkan::cubic {
namespace {

// Signed addition that wraps instead of overflowing; only reachable with a
// saturated window start, whose table the array limits refuse anyway.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Index of position s in the symmetric extension of an axis of n samples:
// 0 .. n-1, then n-1 .. 0, repeating every 2n.  The caller guarantees that
// 2n fits comfortably in a signed 64-bit integer.
std::uint64_t mirrored_index(std::int64_t s, std::uint64_t n) {
  if (n == 0) VORELKAN_FAIL(kRemainderByZero);
  const std::int64_t length = static_cast<std::int64_t>(n);
  // Positions inside the axis or one reflection away need no division;
  // these are the same values the residue below gives.
  if (s >= 0 && s < length) return static_cast<std::uint64_t>(s);
  if (s < 0 && s >= -length) return static_cast<std::uint64_t>(-1 - s);
  if (s >= length && s < 2 * length) return static_cast<std::uint64_t>(2 * length - 1 - s);
  const std::int64_t m = static_cast<std::int64_t>(2 * n);
  const std::int64_t r = ((s % m) + m) % m;  // C++ % takes the dividend's sign
  const std::uint64_t residue = static_cast<std::uint64_t>(r);
  return residue < n ? residue : 2 * n - 1 - residue;
}

typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Mask4 __attribute__((vector_size(16)));

// cubic_kernel in four lanes: both pieces are evaluated, each exactly as
// there, and the one for |x| is kept (neither for NaN).
Float4 cubic_kernel_lanes(Float4 x) {
  const Float4 ax = reinterpret_cast<Float4>(reinterpret_cast<Mask4>(x) & 0x7fffffff);
  const Float4 x2 = x * x;
  const Float4 x3 = x2 * ax;
  const Float4 inner = ((x2 * -2.5f) + (x3 * 1.5f)) + 1.0f;
  const Float4 outer = ((ax * -4.0f) + ((x2 * 2.5f) + (x3 * -0.5f))) + 2.0f;
  const Mask4 in_inner = ax <= 1.0f;
  const Mask4 in_outer = (ax <= 2.0f) & ~in_inner;
  return reinterpret_cast<Float4>((reinterpret_cast<Mask4>(inner) & in_inner) |
                                  (reinterpret_cast<Mask4>(outer) & in_outer));
}

}  // namespace

float cubic_kernel(float x) {
  // Evaluated in exactly this order; regrouping changes the rounding.
  const float ax = std::fabs(x);
  const float x2 = x * x;
  const float x3 = x2 * ax;
  if (ax <= 1.0f) return ((x2 * -2.5f) + (x3 * 1.5f)) + 1.0f;
  if (ax <= 2.0f) return ((ax * -4.0f) + ((x2 * 2.5f) + (x3 * -0.5f))) + 2.0f;
  return 0.0f;  // outside the support, and NaN
}

namespace {

// A NaN scale is not shrinking; a zero scale gives an infinite width.
float kernel_width(float scale) { return scale < 1.0f ? 4.0f / scale : 4.0f; }

std::uint64_t slot_count(float width) {
  return saturating_add(saturating_u64(std::ceil(width)), 2);
}

}  // namespace

void check_contributions(std::uint64_t input_length, std::uint64_t output_length, float scale) {
  if (output_length == 0) return;
  const std::uint64_t slots = slot_count(kernel_width(scale));
  // All limits before any allocation: the raw tables, then the mirror
  // sequence of 2n entries that the index arithmetic stands in for.
  const std::uint64_t raw[2] = {output_length, slots};
  checked_element_count(raw, 2, sizeof(float));
  checked_element_count(raw, 2, sizeof(std::uint64_t));
  if (input_length > std::numeric_limits<std::uint64_t>::max() / 2) {
    VORELKAN_FAIL(kCapacityOverflow);
  }
  const std::uint64_t mirror[1] = {2 * input_length};
  checked_element_count(mirror, 1, sizeof(std::uint64_t));
  // The first slot of the first row has no index in an empty axis (slots
  // >= 2, so it never lies inside it): the build stops there, before any
  // other row, so it is stopped here without the tables.
  if (input_length == 0) VORELKAN_FAIL(kRemainderByZero);
}

AxisContributions compute_contributions(std::uint64_t input_length, std::uint64_t output_length,
                                        float scale) {
  const bool shrinking = scale < 1.0f;
  const float width = kernel_width(scale);
  const std::uint64_t slots = slot_count(width);

  AxisContributions table;
  if (output_length == 0) {
    table.weights = Table<float>::uninitialized(0, 0);
    table.indices = Table<std::uint64_t>::uninitialized(0, 0);
    return table;
  }
  check_contributions(input_length, output_length, scale);
  Table<float> weights = Table<float>::uninitialized(output_length, slots);
  Table<std::uint64_t> indices = Table<std::uint64_t>::uninitialized(output_length, slots);

  // The order of every operation below is fixed: it decides the bits.  The
  // slots of a row are worked out stage by stage over the whole row (the
  // arguments, the kernel, the sum, the division), each stage a loop the
  // compiler can vectorise without changing any slot's operations.
  const float inv = 1.0f / scale;
  const float offset = (1.0f - inv) * 0.5f;
  const float half = width * 0.5f;
  const auto n = static_cast<std::int64_t>(input_length);
  // Whether each slot column has a weight other than +0 or -0 in some row
  // (NaN counts as one): all ones in lane j % 4 of weighty[j / 4].
  std::vector<Mask4> weighty((slots + 3) / 4, Mask4{0, 0, 0, 0});
  for (std::uint64_t k = 0; k < output_length; ++k) {
    // 1-based output coordinate k + 1 mapped to a 1-based input coordinate.
    const float u = ((static_cast<float>(k) + 1.0f) * inv) + offset;
    const std::int64_t left = saturating_i64(std::floor(u - half));
    float* w = weights.row(k);
    std::uint64_t* idx = indices.row(k);
    const std::int64_t first = wrapping_add(left, -1);  // the position of slot 0
    // Positions below 2^24 in magnitude are exact as floats, and so is
    // float(first) + j, the conversion of first + j.
    const bool exact = first > -(std::int64_t{1} << 24) + 1 &&
                       first + static_cast<std::int64_t>(slots) < (std::int64_t{1} << 24);
    std::uint64_t j = 0;
    if (exact) {
      // Four slots at a time: the same operations on each, in lanes.
      const float from = static_cast<float>(first);
      const Float4 uv = {u, u, u, u};
      const Float4 scale4 = {scale, scale, scale, scale};
      for (; j + 4 <= slots; j += 4) {
        const Float4 s4 = Float4{from, from, from, from} + Float4{0.0f, 1.0f, 2.0f, 3.0f} +
                          static_cast<float>(j);
        const Float4 d = (uv - s4) - 1.0f;  // subtract s first, then 1
        Float4 value = cubic_kernel_lanes(shrinking ? d * scale4 : d);
        if (shrinking) value = value * scale4;
        std::memcpy(w + j, &value, sizeof value);
      }
    }
    for (; j < slots; ++j) {
      const std::int64_t s = wrapping_add(first, static_cast<std::int64_t>(j));
      const float d = (u - static_cast<float>(s)) - 1.0f;  // subtract s first, then 1
      w[j] = shrinking ? cubic_kernel(d * scale) * scale : cubic_kernel(d);
    }
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < slots; ++j) sum = sum + w[j];
    // A NaN sum normalises too; only a sum of +0 or -0 is left alone.
    if (sum != 0.0f) {
      std::uint64_t q = 0;
      const Float4 sum4 = {sum, sum, sum, sum};
      for (; q + 4 <= slots; q += 4) {
        Float4 v;
        std::memcpy(&v, w + q, sizeof v);
        v = v / sum4;
        std::memcpy(w + q, &v, sizeof v);
      }
      for (; q < slots; ++q) w[q] = w[q] / sum;
    }
    {
      std::uint64_t q = 0;
      for (; q + 4 <= slots; q += 4) {
        Float4 v;
        std::memcpy(&v, w + q, sizeof v);
        weighty[q / 4] |= v != 0.0f;
      }
      for (; q < slots; ++q) weighty[q / 4][q % 4] |= w[q] != 0.0f ? -1 : 0;
    }
    // Inside the axis the mirrored index of a position is the position.
    if (first >= 0 && first + static_cast<std::int64_t>(slots) <= n) {
      for (std::uint64_t j = 0; j < slots; ++j) idx[j] = static_cast<std::uint64_t>(first) + j;
    } else {
      for (std::uint64_t j = 0; j < slots; ++j) {
        idx[j] = mirrored_index(wrapping_add(first, static_cast<std::int64_t>(j)), input_length);
      }
    }
  }

  // Drop the slot columns that are +0 or -0 in every row (NaN is kept), so
  // the passes never multiply by a slot that carries no weight anywhere.
  std::vector<std::uint64_t> kept;
  for (std::uint64_t j = 0; j < slots; ++j) {
    if (weighty[j / 4][j % 4] != 0) kept.push_back(j);
  }
  table.weights = Table<float>::uninitialized(output_length, kept.size());
  table.indices = Table<std::uint64_t>::uninitialized(output_length, kept.size());
  // The kept columns are mostly one run (the empty ones are at the ends).
  const bool run = kept.empty() || kept.back() - kept.front() + 1 == kept.size();
  for (std::uint64_t k = 0; k < output_length; ++k) {
    if (run) {
      if (kept.empty()) continue;
      std::memcpy(table.weights.row(k), weights.row(k) + kept.front(), kept.size() * sizeof(float));
      std::memcpy(table.indices.row(k), indices.row(k) + kept.front(),
                  kept.size() * sizeof(std::uint64_t));
      continue;
    }
    for (std::size_t t = 0; t < kept.size(); ++t) {
      table.weights(k, t) = weights(k, kept[t]);
      table.indices(k, t) = indices(k, kept[t]);
    }
  }
  return table;
}

}  // namespace vorelkan::cubic
