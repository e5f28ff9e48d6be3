// Every compiled kernel set (baseline, AVX2, AVX-512, as far as this
// processor runs them) gives the bits of a plain scalar rendition of the two
// passes, on data with NaN, infinities, -0 and subnormals, across shapes
// that reach the vector tails, short strips and both pass orders.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu_features.hpp"
#include "cubic_passes.hpp"
#include "matlab_cubic_core.hpp"
#include "float_bits.hpp"

namespace {

using vorelkan::AxisContributions;
using vorelkan::SimdLevel;

int failures = 0;
int compared = 0;

struct Dense {
  std::uint64_t rows, cols, chans;
  std::vector<float> data;
  float& at(std::uint64_t r, std::uint64_t c, std::uint64_t k) {
    return data[(r * cols + c) * chans + k];
  }
};

// One pass, written the obvious way.
Dense scalar_pass(Dense& src, const AxisContributions& table, int axis) {
  Dense out{axis == 0 ? table.output_length() : src.rows, axis == 1 ? table.output_length() : src.cols,
            src.chans, {}};
  out.data.assign(out.rows * out.cols * out.chans, 0.0f);
  for (std::uint64_t r = 0; r < out.rows; ++r) {
    for (std::uint64_t c = 0; c < out.cols; ++c) {
      for (std::uint64_t k = 0; k < out.chans; ++k) {
        const std::uint64_t i = axis == 0 ? r : c;
        float acc = 0.0f;
        for (std::uint64_t t = 0; t < table.taps(); ++t) {
          const std::uint64_t s = table.indices(i, t);
          const float sample = axis == 0 ? src.at(s, c, k) : src.at(r, s, k);
          acc = acc + table.weights(i, t) * sample;
        }
        out.at(r, c, k) = acc;
      }
    }
  }
  return out;
}

Dense scalar_resize(Dense src, std::uint64_t h, std::uint64_t w) {
  const float scale_h = static_cast<float>(h) / static_cast<float>(src.rows);
  const float scale_w = static_cast<float>(w) / static_cast<float>(src.cols);
  const AxisContributions row_table = vorelkan::compute_contributions(src.rows, h, scale_h);
  const AxisContributions col_table = vorelkan::compute_contributions(src.cols, w, scale_w);
  if (scale_w > scale_h) {
    Dense middle = scalar_pass(src, row_table, 0);
    return scalar_pass(middle, col_table, 1);
  }
  Dense middle = scalar_pass(src, col_table, 1);
  return scalar_pass(middle, row_table, 0);
}

// Uniform values with a sprinkling of the special ones.
std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -3.0e-39f,
                            1.0e-38f,
                            std::numeric_limits<float>::max()};
  std::vector<float> values(count);
  std::uint32_t state = seed;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    if ((state >> 24) < 6) {
      v = specials[(state >> 8) % (sizeof specials / sizeof specials[0])];
    } else {
      v = static_cast<float>(state >> 8) / 16777216.0f * 3.0f - 1.0f;
    }
  }
  return values;
}

// The image in a padded, reversed layout when `strided` (the row pass then
// takes its strided loop and the strips their general gather).
vorelkan::Image make_image(const Dense& dense, bool strided) {
  vorelkan::Image image;
  image.extents = {dense.rows, dense.cols, dense.chans};
  if (!strided) {
    // Pages of its own, as a large intake has: the entry may write over it.
    image.buffer = vorelkan::FloatBuffer::own_pages(dense.data.size());
    std::memcpy(image.buffer.data(), dense.data.data(), dense.data.size() * sizeof(float));
    image.strides = {static_cast<std::int64_t>(dense.cols * dense.chans),
                     static_cast<std::int64_t>(dense.chans), 1};
    return image;
  }
  const std::int64_t chan_stride = 1, col_stride = static_cast<std::int64_t>(dense.chans) + 1;
  const std::int64_t row_stride = -(col_stride * static_cast<std::int64_t>(dense.cols) + 3);
  const std::size_t size = static_cast<std::size_t>(-row_stride) * dense.rows;
  image.buffer = vorelkan::FloatBuffer::zeros(size);
  image.strides = {row_stride, col_stride, chan_stride};
  image.origin = -row_stride * static_cast<std::int64_t>(dense.rows - 1);
  for (std::uint64_t r = 0; r < dense.rows; ++r)
    for (std::uint64_t c = 0; c < dense.cols; ++c)
      for (std::uint64_t k = 0; k < dense.chans; ++k)
        image.buffer.data()[image.origin + static_cast<std::int64_t>(r) * row_stride +
                            static_cast<std::int64_t>(c) * col_stride + static_cast<std::int64_t>(k)] =
            dense.data[(r * dense.cols + c) * dense.chans + k];
  return image;
}

const SimdLevel kLevels[] = {SimdLevel::baseline, SimdLevel::avx2, SimdLevel::avx512};

void compare_levels() {
  struct Case {
    std::uint64_t rows, cols, chans, h, w;
    bool strided;
  };
  const Case cases[] = {
      {64, 80, 3, 32, 40, false},    // halve, columns first: full colour strips
      {61, 83, 3, 30, 41, false},    // odd sizes: short strips, vector tails
      {37, 45, 3, 70, 90, false},    // enlarge, columns first
      {40, 30, 3, 13, 50, false},    // rows first
      {20, 700, 3, 11, 800, false},  // rows first over rows longer than one range of the row pass
      {24, 2100, 1, 40, 2300, false},  // the same for one channel, enlarging
      {9, 200, 3, 9, 37, false},     // unchanged rows: one tap
      {50, 1, 3, 17, 1, false},      // one column, one output column
      {1, 70, 3, 5, 9, false},       // one row
      {70, 90, 1, 33, 41, false},    // one channel: grey strips, spread
      {35, 129, 1, 60, 131, false},  // grey, enlarging, tails
      {33, 47, 3, 19, 20, true},     // strided and reversed source
      {29, 31, 1, 40, 9, true},
      {300, 40, 3, 7, 40, false},    // kernel wider than a strip
      {20, 200, 3, 6, 54, false},    // columns reduced about 3.7 times: five outputs span 15 pixels
      // A result that fits in the source's buffer but, written over it,
      // would run ahead of rows still to be read: the entry must not reuse
      // the buffer.
      {96, 2, 3, 9, 20, false},
      {10, 100, 3, 20, 50, false},   // written over the source, enlarging the rows
  };
  for (const Case& c : cases) {
    Dense dense{c.rows, c.cols, c.chans,
                random_values(c.rows * c.cols * c.chans, static_cast<std::uint32_t>(c.rows * 131 + c.w))};
    Dense expected = scalar_resize(dense, c.h, c.w);
    for (SimdLevel level : kLevels) {
      if (!vorelkan::simd_level_available(level)) continue;
      vorelkan::Image out =
          vorelkan::cubic_detail::cubic_resize_image_at(make_image(dense, c.strided), c.h, c.w, level);
      const std::uint64_t out_chans = 3;
      ++compared;
      std::size_t mismatches = 0;
      for (std::uint64_t r = 0; r < c.h; ++r)
        for (std::uint64_t x = 0; x < c.w; ++x)
          for (std::uint64_t k = 0; k < out_chans; ++k) {
            const float got = out.buffer.data()[(r * c.w + x) * out_chans + k];
            const float want = expected.at(r, x, c.chans == 1 ? 0 : k);
            if (!same(got, want) && mismatches++ == 0) {
              std::fprintf(stderr,
                           "%s, %llux%llux%llu -> %llux%llu: (%llu, %llu, %llu) is %a, scalar gives %a\n",
                           vorelkan::simd_level_name(level), (unsigned long long)c.rows,
                           (unsigned long long)c.cols, (unsigned long long)c.chans,
                           (unsigned long long)c.h, (unsigned long long)c.w, (unsigned long long)r,
                           (unsigned long long)x, (unsigned long long)k, got, want);
            }
          }
      if (mismatches != 0) ++failures;
    }
  }
}

// A channel count without fixed kernels runs the general strip code; the
// resize would fail to broadcast it, so the passes are compared one by one.
void compare_levels_general_channels() {
  Dense dense{23, 37, 5, random_values(23 * 37 * 5, 7)};
  vorelkan::Image image = make_image(dense, false);
  vorelkan::Image3 source;
  source.buffer = std::move(image.buffer);
  source.extents = {dense.rows, dense.cols, dense.chans};
  source.strides = {static_cast<std::int64_t>(dense.cols * dense.chans),
                    static_cast<std::int64_t>(dense.chans), 1};
  const AxisContributions cols = vorelkan::compute_contributions(37, 15, 15.0f / 37.0f);
  const AxisContributions rows = vorelkan::compute_contributions(23, 50, 50.0f / 23.0f);
  Dense want_cols = scalar_pass(dense, cols, 1);
  Dense want_rows = scalar_pass(dense, rows, 0);
  vorelkan::cubic_detail::SourceView view;
  view.origin = source.buffer.data();
  view.rows = dense.rows;
  view.cols = dense.cols;
  view.chans = dense.chans;
  view.row_stride = source.strides[0];
  view.col_stride = source.strides[1];
  view.chan_stride = 1;
  for (SimdLevel level : kLevels) {
    if (!vorelkan::simd_level_available(level)) continue;
    const auto& kernels = vorelkan::cubic_detail::kernels_for(level);
    std::vector<float> got_cols(want_cols.data.size()), got_rows(want_rows.data.size());
    vorelkan::cubic_detail::resample_columns(view, cols, got_cols.data(), kernels);
    vorelkan::cubic_detail::resample_rows(view, rows, got_rows.data(), kernels);
    ++compared;
    bool ok = true;
    for (std::size_t e = 0; e < got_cols.size(); ++e) ok = ok && same(got_cols[e], want_cols.data[e]);
    for (std::size_t e = 0; e < got_rows.size(); ++e) ok = ok && same(got_rows[e], want_rows.data[e]);
    if (!ok) {
      std::fprintf(stderr, "%s: five-channel passes differ from the scalar ones\n",
                   vorelkan::simd_level_name(level));
      ++failures;
    }
  }
}

// A table of 0 taps (a NaN scale) writes +0 into every element, over
// whatever the destination held: the result arrays are not zero-filled.
void zero_taps_write_every_element() {
  const AxisContributions empty =
      vorelkan::compute_contributions(6, 5, std::numeric_limits<float>::quiet_NaN());
  if (empty.taps() != 0) {
    std::fprintf(stderr, "expected a table of 0 taps\n");
    ++failures;
    return;
  }
  Dense dense{6, 19, 3, random_values(6 * 19 * 3, 3)};
  vorelkan::cubic_detail::SourceView view;
  view.origin = dense.data.data();
  view.rows = 6;
  view.cols = 19;
  view.chans = 3;
  view.row_stride = 19 * 3;
  view.col_stride = 3;
  view.chan_stride = 1;
  const AxisContributions rows = vorelkan::compute_contributions(6, 5, 5.0f / 6.0f);
  for (SimdLevel level : kLevels) {
    if (!vorelkan::simd_level_available(level)) continue;
    const auto& kernels = vorelkan::cubic_detail::kernels_for(level);
    ++compared;
    std::vector<float> by_rows(5 * 19 * 3, -1.5f), by_cols(6 * 5 * 3, -1.5f), both(5 * 5 * 3, -1.5f);
    vorelkan::cubic_detail::resample_rows(view, empty, by_rows.data(), kernels);
    vorelkan::cubic_detail::resample_columns(view, empty, by_cols.data(), kernels);
    vorelkan::cubic_detail::resample_columns_then_rows(view, empty, rows, both.data(), kernels);
    bool ok = true;
    for (float v : by_rows) ok = ok && bits(v) == 0;
    for (float v : by_cols) ok = ok && bits(v) == 0;
    for (float v : both) ok = ok && bits(v) == 0;
    if (!ok) {
      std::fprintf(stderr, "%s: a table of 0 taps left an element other than +0\n",
                   vorelkan::simd_level_name(level));
      ++failures;
    }
  }
}

}  // namespace

int main() {
  compare_levels();
  compare_levels_general_channels();
  zero_taps_write_every_element();
  std::printf("widest kernel set here: %s\n", vorelkan::simd_level_name(vorelkan::best_simd_level()));
  if (failures != 0) {
    std::fprintf(stderr, "%d kernel comparisons failed\n", failures);
    return 1;
  }
  std::printf("%d kernel-set comparisons matched the scalar passes\n", compared);
  return 0;
}
