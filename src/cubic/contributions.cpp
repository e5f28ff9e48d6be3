#include "cubic/contributions.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/array_limits.hpp"
#include "core/failure.hpp"
#include "core/numeric.hpp"

namespace vorelkan {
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

AxisContributions compute_contributions(std::uint64_t input_length, std::uint64_t output_length,
                                        float scale) {
  // A NaN scale is not shrinking; a zero scale gives an infinite width.
  const bool shrinking = scale < 1.0f;
  const float width = shrinking ? 4.0f / scale : 4.0f;
  const std::uint64_t slots = saturating_add(saturating_u64(std::ceil(width)), 2);

  AxisContributions table;
  if (output_length == 0) {
    table.weights = Table<float>::uninitialized(0, 0);
    table.indices = Table<std::uint64_t>::uninitialized(0, 0);
    return table;
  }

  // All limits before any allocation: the raw tables, then the mirror
  // sequence of 2n entries that the index arithmetic stands in for.
  {
    const std::uint64_t raw[2] = {output_length, slots};
    checked_element_count(raw, 2, sizeof(float));
    checked_element_count(raw, 2, sizeof(std::uint64_t));
    if (input_length > std::numeric_limits<std::uint64_t>::max() / 2) {
      VORELKAN_FAIL(kCapacityOverflow);
    }
    const std::uint64_t mirror[1] = {2 * input_length};
    checked_element_count(mirror, 1, sizeof(std::uint64_t));
  }
  Table<float> weights = Table<float>::uninitialized(output_length, slots);
  Table<std::uint64_t> indices = Table<std::uint64_t>::uninitialized(output_length, slots);

  // The order of every operation below is fixed: it decides the bits.
  const float inv = 1.0f / scale;
  const float offset = (1.0f - inv) * 0.5f;
  const float half = width * 0.5f;
  for (std::uint64_t k = 0; k < output_length; ++k) {
    // 1-based output coordinate k + 1 mapped to a 1-based input coordinate.
    const float u = ((static_cast<float>(k) + 1.0f) * inv) + offset;
    const std::int64_t left = saturating_i64(std::floor(u - half));
    float* w = weights.row(k);
    std::uint64_t* idx = indices.row(k);
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < slots; ++j) {
      const std::int64_t s = wrapping_add(wrapping_add(left, -1), static_cast<std::int64_t>(j));
      const float d = (u - static_cast<float>(s)) - 1.0f;  // subtract s first, then 1
      const float weight = shrinking ? cubic_kernel(d * scale) * scale : cubic_kernel(d);
      w[j] = weight;
      idx[j] = mirrored_index(s, input_length);
      sum = sum + weight;
    }
    // A NaN sum normalises too; only a sum of +0 or -0 is left alone.
    if (sum != 0.0f) {
      for (std::uint64_t j = 0; j < slots; ++j) w[j] = w[j] / sum;
    }
  }

  // Drop the slot columns that are +0 or -0 in every row (NaN is kept), so
  // the passes never multiply by a slot that carries no weight anywhere.
  std::vector<std::uint64_t> kept;
  for (std::uint64_t j = 0; j < slots; ++j) {
    for (std::uint64_t k = 0; k < output_length; ++k) {
      if (weights(k, j) != 0.0f) {
        kept.push_back(j);
        break;
      }
    }
  }
  table.weights = Table<float>::uninitialized(output_length, kept.size());
  table.indices = Table<std::uint64_t>::uninitialized(output_length, kept.size());
  for (std::uint64_t k = 0; k < output_length; ++k) {
    for (std::size_t t = 0; t < kept.size(); ++t) {
      table.weights(k, t) = weights(k, kept[t]);
      table.indices(k, t) = indices(k, kept[t]);
    }
  }
  return table;
}

}  // namespace vorelkan
