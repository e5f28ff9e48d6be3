// Unit checks of the cubic kernel and the contribution tables against
// values worked out by hand.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "failure.hpp"
#include "matlab_cubic_core.hpp"

namespace {

int failures = 0;

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

using vorelkan::AxisContributions;
using vorelkan::compute_contributions;
using vorelkan::cubic_kernel;

AxisContributions table_for(std::uint64_t in, std::uint64_t out) {
  return compute_contributions(in, out, static_cast<float>(out) / static_cast<float>(in));
}

bool same_bits(float a, float b) {
  std::uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

void check_row(const AxisContributions& table, std::uint64_t row, const std::vector<float>& weights,
               const std::vector<std::uint64_t>& indices) {
  CHECK(table.taps() == weights.size());
  if (table.taps() != weights.size()) return;
  for (std::size_t t = 0; t < weights.size(); ++t) {
    CHECK(same_bits(table.weights(row, t), weights[t]));
    CHECK(table.indices(row, t) == indices[t]);
  }
}

// Runs `body` and returns the message of the Failure it throws, or "" if it
// returns normally.
template <typename Body>
std::string failure_of(Body body) {
  try {
    body();
  } catch (const vorelkan::Failure& failure) {
    return failure.message();
  }
  return "";
}

void kernel_values() {
  CHECK(same_bits(cubic_kernel(0.0f), 1.0f));
  CHECK(cubic_kernel(1.0f) == 0.0f && cubic_kernel(-1.0f) == 0.0f);
  CHECK(cubic_kernel(2.0f) == 0.0f && cubic_kernel(-2.0f) == 0.0f);
  CHECK(same_bits(cubic_kernel(0.5f), 0.5625f));
  CHECK(same_bits(cubic_kernel(-0.5f), 0.5625f));
  CHECK(same_bits(cubic_kernel(1.5f), -0.0625f));
  CHECK(same_bits(cubic_kernel(-1.5f), -0.0625f));
  CHECK(cubic_kernel(2.0000002f) == 0.0f);
  CHECK(cubic_kernel(std::numeric_limits<float>::quiet_NaN()) == 0.0f);
  CHECK(cubic_kernel(std::numeric_limits<float>::infinity()) == 0.0f);
}

void shrink_by_two() {
  const AxisContributions table = table_for(4, 2);
  CHECK(table.output_length() == 2);
  const float s = 1.0f / 256.0f;
  const std::vector<float> w = {-3 * s, -9 * s, 29 * s, 111 * s, 111 * s, 29 * s, -9 * s, -3 * s};
  check_row(table, 0, w, {2, 1, 0, 0, 1, 2, 3, 3});
  check_row(table, 1, w, {0, 0, 1, 2, 3, 3, 2, 1});
}

void grow_by_two() {
  const AxisContributions table = table_for(2, 4);
  CHECK(table.output_length() == 4);
  const float s = 1.0f / 128.0f;
  const std::vector<float> even = {-3 * s, 29 * s, 111 * s, -9 * s};
  const std::vector<float> odd = {-9 * s, 111 * s, 29 * s, -3 * s};
  check_row(table, 0, even, {1, 0, 0, 1});
  check_row(table, 1, odd, {0, 0, 1, 1});
  check_row(table, 2, even, {0, 0, 1, 1});
  check_row(table, 3, odd, {0, 1, 1, 0});
}

// Scale 0.75: 8 slots, 6 survive; the last survivor is an exact zero in
// rows 0 and 2 and is kept for row 1.
void shrink_by_three_quarters() {
  const AxisContributions table = table_for(4, 3);
  CHECK(table.output_length() == 3);
  CHECK(table.taps() == 6);
  if (table.taps() != 6) return;
  CHECK(same_bits(table.weights(0, 5), 0.0f));
  CHECK(same_bits(table.weights(2, 5), 0.0f));
  CHECK(table.weights(1, 5) != 0.0f);
  for (std::uint64_t row = 0; row < 3; ++row) {
    float sum = 0.0f;
    for (std::uint64_t t = 0; t < 6; ++t) {
      sum += table.weights(row, t);
      CHECK(table.indices(row, t) < 4);
    }
    CHECK(std::fabs(sum - 1.0f) < 1e-6f);
  }
  // No column survives that is zero in every row.
  for (std::uint64_t t = 0; t < 6; ++t) {
    CHECK(table.weights(0, t) != 0.0f || table.weights(1, t) != 0.0f ||
          table.weights(2, t) != 0.0f);
  }
}

void unit_input() {
  for (std::uint64_t out : {1u, 2u, 5u, 333u}) {
    const AxisContributions table = table_for(1, out);
    CHECK(table.output_length() == out);
    for (std::uint64_t row = 0; row < out; ++row) {
      for (std::uint64_t t = 0; t < table.taps(); ++t) CHECK(table.indices(row, t) == 0);
    }
  }
}

void equal_lengths() {
  for (std::uint64_t n : {1u, 2u, 7u, 1000u, 1u << 20}) {
    const AxisContributions table = table_for(n, n);
    CHECK(table.output_length() == n && table.taps() == 1);
    if (table.taps() != 1) continue;
    bool all_identity = true;
    for (std::uint64_t row = 0; row < n; ++row) {
      all_identity = all_identity && same_bits(table.weights(row, 0), 1.0f) &&
                     table.indices(row, 0) == row;
    }
    CHECK(all_identity);
  }
}

void empty_and_degenerate() {
  // Output 0: empty, whether the scale is 0 (infinite width) or NaN (0/0).
  for (std::uint64_t in : {0u, 1u, 9u}) {
    const AxisContributions table = table_for(in, 0);
    CHECK(table.output_length() == 0 && table.taps() == 0);
  }
  CHECK(failure_of([] { table_for(0, 1); }) == vorelkan::kRemainderByZero);
  CHECK(failure_of([] { table_for(0, 7); }) == vorelkan::kRemainderByZero);
  // A tiny scale makes the slot count saturate: refused by the array limits
  // instead of overflowing.
  const std::string tiny = failure_of([] { compute_contributions(5, 1, 1e-30f); });
  CHECK(tiny.find("exceeds") != std::string::npos || tiny == vorelkan::kCapacityOverflow);
  // A NaN scale with outputs: every weight is the kernel of NaN, 0, so no
  // slot survives.
  const AxisContributions nan_table =
      compute_contributions(3, 2, std::numeric_limits<float>::quiet_NaN());
  CHECK(nan_table.output_length() == 2 && nan_table.taps() == 0);
}

// An image with gaps between its samples and reversed axes resizes to the
// same bits as its dense copy, for either pass order.  (The Python intake
// compacts such arrays, so only this test reaches the general strides.)
void strided_source_matches_dense() {
  const std::uint64_t rows = 11, cols = 7, chans = 3;
  vorelkan::Image3 dense = vorelkan::Image3::uninitialized({rows, cols, chans});
  // Padded storage: channel stride -2, column stride 7, row stride -60.
  vorelkan::Image3 sparse;
  sparse.buffer = vorelkan::FloatBuffer::zeros(rows * 60);
  sparse.extents = {rows, cols, chans};
  sparse.strides = {-60, 7, -2};
  sparse.origin = static_cast<std::int64_t>((rows - 1) * 60 + 4);
  std::uint32_t state = 12345;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t k = 0; k < chans; ++k) {
        state = state * 1664525u + 1013904223u;
        const float value = static_cast<float>(state >> 8) / 16777216.0f;
        dense.buffer.data()[(r * cols + c) * chans + k] = value;
        sparse.buffer.data()[sparse.origin + static_cast<std::int64_t>(r) * -60 +
                             static_cast<std::int64_t>(c) * 7 + static_cast<std::int64_t>(k) * -2] =
            value;
      }
    }
  }
  const std::uint64_t sizes[][2] = {{5, 13}, {13, 5}, {11, 7}};
  for (const auto& size : sizes) {
    auto run = [&](const vorelkan::Image3& source) {
      vorelkan::Image3 copy;
      copy.buffer = vorelkan::FloatBuffer::uninitialized(source.buffer.size());
      std::memcpy(copy.buffer.data(), source.buffer.data(), source.buffer.size() * sizeof(float));
      copy.extents = source.extents;
      copy.strides = source.strides;
      copy.origin = source.origin;
      vorelkan::Image3 out = vorelkan::Image3::zeros({size[0], size[1], 3});
      vorelkan::cubic_resize_3d(std::move(copy), out, size[0], size[1]);
      return out;
    };
    const vorelkan::Image3 a = run(dense);
    const vorelkan::Image3 b = run(sparse);
    CHECK(std::memcmp(a.buffer.data(), b.buffer.data(), a.buffer.size() * sizeof(float)) == 0);
  }
}

// The resize runs both passes in one sweep through small buffers; it must
// give the bits of the two passes run one after the other on full arrays.
void sweep_matches_separate_passes() {
  struct Case {
    std::uint64_t rows, cols, chans, h, w;
  };
  const Case cases[] = {
      {40, 30, 3, 9, 50},   // rows first
      {30, 40, 3, 50, 9},   // columns first, ring wraps
      {2, 3, 3, 9, 11},     // windows covering the whole tiny axis
      {300, 7, 3, 5, 7},    // windows wider than a strip
      {17, 19, 5, 23, 6},   // channel count without a fixed kernel
      {33, 21, 1, 12, 40},  // one channel, spread over three
  };
  for (const Case& c : cases) {
    vorelkan::Image3 image = vorelkan::Image3::uninitialized({c.rows, c.cols, c.chans});
    std::uint32_t state = 99;
    for (std::size_t e = 0; e < image.buffer.size(); ++e) {
      state = state * 1664525u + 1013904223u;
      image.buffer.data()[e] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    const float scale_h = static_cast<float>(c.h) / static_cast<float>(c.rows);
    const float scale_w = static_cast<float>(c.w) / static_cast<float>(c.cols);
    const AxisContributions rows = compute_contributions(c.rows, c.h, scale_h);
    const AxisContributions cols = compute_contributions(c.cols, c.w, scale_w);
    const vorelkan::Image3 separate =
        scale_w > scale_h
            ? vorelkan::resize_along_axis(vorelkan::resize_along_axis(image, rows, 0), cols, 1)
            : vorelkan::resize_along_axis(vorelkan::resize_along_axis(image, cols, 1), rows, 0);

    vorelkan::Image3 output = vorelkan::Image3::zeros({c.h, c.w, 3});
    const std::string failure = failure_of([&] {
      vorelkan::Image3 copy = vorelkan::Image3::uninitialized(image.extents);
      std::memcpy(copy.buffer.data(), image.buffer.data(), image.buffer.size() * sizeof(float));
      vorelkan::cubic_resize_3d(std::move(copy), output, c.h, c.w);
    });
    if (c.chans != 1 && c.chans != 3) {
      CHECK(failure.find("broadcast") != std::string::npos);
      continue;
    }
    CHECK(failure.empty());
    bool same = true;
    for (std::uint64_t e = 0; e < c.h * c.w * 3; ++e) {
      const std::uint64_t pixel = e / 3, k = c.chans == 1 ? 0 : e % 3;
      same = same && same_bits(output.buffer.data()[e], separate.buffer.data()[pixel * c.chans + k]);
    }
    CHECK(same);
  }
  // Channel counts without a fixed kernel go through the separate passes
  // only here; compare them with channel-by-channel results instead.
  vorelkan::Image3 five = vorelkan::Image3::uninitialized({17, 19, 5});
  for (std::size_t e = 0; e < five.buffer.size(); ++e) five.buffer.data()[e] = static_cast<float>(e % 13);
  const AxisContributions r = table_for(17, 23), q = table_for(19, 6);
  const vorelkan::Image3 all = vorelkan::resize_along_axis(vorelkan::resize_along_axis(five, q, 1), r, 0);
  vorelkan::Image3 one = vorelkan::Image3::uninitialized({17, 19, 1});
  bool same = true;
  for (std::uint64_t k = 0; k < 5; ++k) {
    for (std::uint64_t p = 0; p < 17 * 19; ++p) one.buffer.data()[p] = five.buffer.data()[p * 5 + k];
    const vorelkan::Image3 single =
        vorelkan::resize_along_axis(vorelkan::resize_along_axis(one, q, 1), r, 0);
    for (std::uint64_t p = 0; p < 23 * 6; ++p) {
      same = same && same_bits(all.buffer.data()[p * 5 + k], single.buffer.data()[p]);
    }
  }
  CHECK(same);
}

}  // namespace

int main() {
  kernel_values();
  shrink_by_two();
  grow_by_two();
  shrink_by_three_quarters();
  unit_input();
  equal_lengths();
  empty_and_degenerate();
  strided_source_matches_dense();
  sweep_matches_separate_passes();
  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::puts("all cubic table checks passed");
  return 0;
}
