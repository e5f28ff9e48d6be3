// Unit checks of the cubic kernel and the contribution tables against
// values worked out by hand.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "cubic/contributions.hpp"
#include "cubic/cubic.hpp"
#include "harness.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace {

using harness::same;
using vorelkan::cubic::AxisContributions;
using vorelkan::cubic::compute_contributions;
using vorelkan::cubic::cubic_kernel;

// The scale is the rounded float quotient of the lengths, so zero lengths carry through: 0 outputs
// from 9 inputs give scale 0, 1 output from 0 inputs gives infinity, and 0 from 0 gives NaN.
AxisContributions table_for(std::uint64_t in, std::uint64_t out) {
  return compute_contributions(in, out, static_cast<float>(out) / static_cast<float>(in));
}

// Stricter than ==: +0 and -0 differ, and a NaN equals only a NaN with the same bits.
bool same_bits(float a, float b) { return harness::bits(a) == harness::bits(b); }

void check_row(const AxisContributions& table, std::uint64_t row, const std::vector<float>& weights,
               const std::vector<std::uint64_t>& indices) {
  CHECK(table.taps() == weights.size());
  // A table of another width has no matching slots, so the loop below must not index it.
  if (table.taps() != weights.size()) return;
  for (std::size_t t = 0; t < weights.size(); ++t) {
    CHECK(same_bits(table.weights(row, t), weights[t]));
    // Slot order matters, and an index may repeat within a row: taps that land on the same sample
    // stay separate.
    CHECK(table.indices(row, t) == indices[t]);
  }
}

template <typename Body>
std::string failure_of(Body body) {
  return harness::failure_message(body);
}

void kernel_values() {
  CHECK(same_bits(cubic_kernel(0.0f), 1.0f));
  CHECK(cubic_kernel(1.0f) == 0.0f && cubic_kernel(-1.0f) == 0.0f);
  CHECK(cubic_kernel(2.0f) == 0.0f && cubic_kernel(-2.0f) == 0.0f);
  // By hand, for |x| below 1: 1.5|x|^3 - 2.5|x|^2 + 1, at 0.5 0.1875 - 0.625 + 1 = 0.5625. Between
  // 1 and 2: -0.5|x|^3 + 2.5|x|^2 - 4|x| + 2, which gives -0.0625 at 1.5.
  CHECK(same_bits(cubic_kernel(0.5f), 0.5625f));
  CHECK(same_bits(cubic_kernel(-0.5f), 0.5625f));
  CHECK(same_bits(cubic_kernel(1.5f), -0.0625f));
  CHECK(same_bits(cubic_kernel(-1.5f), -0.0625f));
  // The first float above 2, just outside the support.
  CHECK(cubic_kernel(2.0000002f) == 0.0f);
  CHECK(cubic_kernel(std::numeric_limits<float>::quiet_NaN()) == 0.0f);
  CHECK(cubic_kernel(std::numeric_limits<float>::infinity()) == 0.0f);
}

// Scale 0.5 stretches the kernel to 8 taps. Output 0 is centred at 0.5 / 0.5 - 0.5 = 0.5, so its
// taps sit at -3 to 4, and their distances, halved, are 1.75, 1.25, 0.75 and 0.25 on each side.
// Positions outside the axis mirror with the edge sample repeated: -1 reads 0, -3 reads 2, 4 reads
// 3.
void shrink_by_two() {
  const AxisContributions table = table_for(4, 2);
  CHECK(table.output_length() == 2);
  const float s = 1.0f / 256.0f;
  const std::vector<float> w = {-3 * s, -9 * s, 29 * s, 111 * s, 111 * s, 29 * s, -9 * s, -3 * s};
  check_row(table, 0, w, {2, 1, 0, 0, 1, 2, 3, 3});
  check_row(table, 1, w, {0, 0, 1, 2, 3, 3, 2, 1});
}

// Enlarging leaves the kernel at 4 taps. Centres fall at -0.25, 0.25, 0.75 and 1.25, so the
// weights alternate between two mirrored sets. In row 3, position 3 lies a whole axis length past
// the end and mirrors back to index 0.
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
  // The kernel reaches 2 / 0.75, about 2.67 samples, each way. Row 1, centred at 1.5, covers the
  // six positions -1 to 4, while rows 0 and 2, centred near 0.17 and 2.83, cover five.
  CHECK(same_bits(table.weights(0, 5), 0.0f));
  CHECK(same_bits(table.weights(2, 5), 0.0f));
  CHECK(table.weights(1, 5) != 0.0f);
  for (std::uint64_t row = 0; row < 3; ++row) {
    float sum = 0.0f;
    for (std::uint64_t t = 0; t < 6; ++t) {
      sum += table.weights(row, t);
      // Holds for slots of zero weight too: their indices must still lie inside the axis.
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

// With a single sample, mirroring has to bring every position back to index 0, however far out the
// tap lies.
void unit_input() {
  for (std::uint64_t out : {1u, 2u, 5u, 333u}) {
    const AxisContributions table = table_for(1, out);
    CHECK(table.output_length() == out);
    for (std::uint64_t row = 0; row < out; ++row) {
      for (std::uint64_t t = 0; t < table.taps(); ++t) CHECK(table.indices(row, t) == 0);
    }
  }
}

// At scale 1 each centre falls on a sample and the other taps at whole distances, where the kernel
// is 0, so one tap of weight 1 remains.
void equal_lengths() {
  for (std::uint64_t n : {1u, 2u, 7u, 1000u, 1u << 20}) {
    const AxisContributions table = table_for(n, n);
    CHECK(table.output_length() == n && table.taps() == 1);
    if (table.taps() != 1) continue;
    // Gathered into one flag so that a table of 2^20 rows reports a single failure.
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
  // Mirroring an index divides by the axis length, so an empty input is refused once there are
  // outputs to fill.
  CHECK(failure_of([] { table_for(0, 1); }) == vorelkan::kRemainderByZero);
  CHECK(failure_of([] { table_for(0, 7); }) == vorelkan::kRemainderByZero);
  // A tiny scale makes the slot count saturate: refused by the array limits
  // instead of overflowing.
  const std::string tiny = failure_of([] { compute_contributions(5, 1, 1e-30f); });
  // Either refusal will do: the support here is about 4e30 slots, beyond any 64-bit count.
  CHECK(tiny.find("exceeds") != std::string::npos || tiny == vorelkan::kCapacityOverflow);
  // A NaN scale with outputs: every weight is the kernel of NaN, 0, so no
  // slot survives.
  const AxisContributions nan_table =
      compute_contributions(3, 2, std::numeric_limits<float>::quiet_NaN());
  // The output length stays 2 even without taps, unlike the tables above for 0 outputs.
  CHECK(nan_table.output_length() == 2 && nan_table.taps() == 0);
}

// An image with gaps between its samples and reversed axes resizes to the
// same bits as its dense copy, for either pass order, on every kernel set.
void strided_source_matches_dense() {
  const std::uint64_t rows = 11, cols = 7, chans = 3;
  std::vector<float> values(rows * cols * chans);
  harness::Random random(12345);
  for (float& v : values) v = random.uniform(0.0f, 1.0f);
  // Builds a new buffer on each call, because a resize may write its result over its source.
  auto dense = [&] {
    vorelkan::Image image;
    image.buffer = vorelkan::FloatBuffer::uninitialized(values.size());
    std::memcpy(image.buffer.data(), values.data(), values.size() * sizeof(float));
    image.extents = {rows, cols, chans};
    image.strides = {static_cast<std::int64_t>(cols * chans), static_cast<std::int64_t>(chans), 1};
    return image;
  };
  // Padded storage: channel stride -2, column stride 7, row stride -60.
  auto sparse = [&] {
    vorelkan::Image image;
    // The gaps hold zeros, so a read that ignores the strides picks up wrong values.
    image.buffer = vorelkan::FloatBuffer::zeros(rows * 60);
    image.extents = {rows, cols, chans};
    image.strides = {-60, 7, -2};
    // The origin is sample (0, 0, 0), at 10 * 60 + 4 = 604. The last row starts at 4 and its
    // channel 2 lies at 0, the lowest offset used. A row spans 47 elements, less than its stride
    // of 60, and a pixel spans 5, less than 7, so no two samples share an element.
    image.origin = static_cast<std::int64_t>((rows - 1) * 60 + 4);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c)
        for (std::uint64_t k = 0; k < chans; ++k)
          image.buffer.data()[image.origin + static_cast<std::int64_t>(r) * -60 +
                              static_cast<std::int64_t>(c) * 7 + static_cast<std::int64_t>(k) * -2] =
              values[(r * cols + c) * chans + k];
    return image;
  };
  // Shrinks one axis while enlarging the other, both ways round, then keeps both lengths.
  const std::uint64_t sizes[][2] = {{5, 13}, {13, 5}, {11, 7}};
  for (const vorelkan::KernelSet* set : harness::sets_under_test()) {
    for (const auto& size : sizes) {
      const vorelkan::Image a = vorelkan::cubic::cubic_resize_image(dense(), size[0], size[1], set->cubic);
      const vorelkan::Image b = vorelkan::cubic::cubic_resize_image(sparse(), size[0], size[1], set->cubic);
      ++harness::compared;
      // The sizes are compared first, which keeps memcmp within both buffers.
      CHECK(a.buffer.size() == b.buffer.size() &&
            std::memcmp(a.buffer.data(), b.buffer.data(), a.buffer.size() * sizeof(float)) == 0);
    }
  }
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
  return harness::finish("test_cubic_tables");
}
