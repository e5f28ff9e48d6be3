// Every kernel set that this processor runs gives the bits of a plain
// scalar rendition of the two passes, on data with NaN, infinities, -0 and
// subnormals, across shapes that reach the vector tails, short strips, both
// sweeps, results written over the input and results that must not be.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cubic/contributions.hpp"
#include "cubic/cubic.hpp"
#include "cubic/passes.hpp"
#include "cubic/sweeps.hpp"
#include "cubic_reference.hpp"
#include "harness.hpp"

namespace {

using harness::Dense;
using vorelkan::cubic::AxisContributions;
using vorelkan::KernelSet;

void every_set_matches_the_scalar_passes() {
  struct Case {
    std::uint64_t rows, cols, chans, h, w;
    bool strided;
  };
  const Case cases[] = {
      {64, 80, 3, 32, 40, false},    // halve, columns first: full colour strips
      {61, 83, 3, 30, 41, false},    // odd sizes: short strips, vector tails
      {37, 45, 3, 70, 90, false},    // enlarge, columns first
      {40, 30, 3, 13, 50, false},    // rows first
      {30, 40, 3, 50, 9, false},     // columns first, the ring wraps
      {2, 3, 3, 9, 11, false},       // windows covering the whole tiny axis
      {300, 7, 3, 5, 7, false},      // windows wider than a strip
      {20, 700, 3, 11, 800, false},  // rows first over rows longer than one range of the row pass
      {24, 2100, 1, 40, 2300, false},  // the same for one channel, enlarging
      {9, 200, 3, 9, 37, false},     // unchanged rows: one tap
      {50, 1, 3, 17, 1, false},      // one column, one output column
      {1, 70, 3, 5, 9, false},       // one row
      {70, 90, 1, 33, 41, false},    // one channel: grey strips, spread
      {33, 21, 1, 12, 40, false},    // one channel, rows first, spread over three
      {35, 129, 1, 60, 131, false},  // grey, enlarging, tails
      {33, 47, 3, 19, 20, true},     // strided and reversed source
      {29, 31, 1, 40, 9, true},
      {300, 40, 3, 7, 40, false},    // kernel wider than a strip
      {20, 200, 3, 6, 54, false},    // columns reduced about 3.7 times: five outputs span 15 pixels
      {16, 12, 3, 16, 100, false},   // columns enlarged eight times: strip fills a few columns wide
      {8, 1030, 3, 8, 451, false},   // one full strip, long fills, a last step of three outputs
      {5, 2300, 3, 5, 997, false},   // a short strip filled in three pieces, one ending mid-step
      // A result that fits in the source's buffer but, written over it,
      // would run ahead of rows still to be read: the entry must not reuse
      // the buffer.
      {96, 2, 3, 9, 20, false},
      {10, 100, 3, 20, 50, false},   // written over the source, enlarging the rows
  };
  for (const Case& c : cases) {
    harness::Random random(static_cast<std::uint32_t>(c.rows * 131 + c.w));
    Dense dense{c.rows, c.cols, c.chans, random.values(c.rows * c.cols * c.chans)};
    Dense expected = harness::scalar_resize(dense, c.h, c.w);
    for (const KernelSet* set : harness::sets_under_test()) {
      vorelkan::Image out =
          vorelkan::cubic::cubic_resize_image(harness::make_image(dense, c.strided), c.h, c.w, set->cubic);
      ++harness::compared;
      std::size_t mismatches = 0;
      for (std::uint64_t r = 0; r < c.h; ++r)
        for (std::uint64_t x = 0; x < c.w; ++x)
          for (std::uint64_t k = 0; k < 3; ++k) {
            const float got = out.buffer.data()[(r * c.w + x) * 3 + k];
            const float want = expected.at(r, x, c.chans == 1 ? 0 : k);
            if (!harness::same(got, want) && mismatches++ == 0) {
              std::fprintf(stderr,
                           "%s, %llux%llux%llu -> %llux%llu: (%llu, %llu, %llu) is %a, scalar gives %a\n",
                           set->name, (unsigned long long)c.rows, (unsigned long long)c.cols,
                           (unsigned long long)c.chans, (unsigned long long)c.h,
                           (unsigned long long)c.w, (unsigned long long)r, (unsigned long long)x,
                           (unsigned long long)k, got, want);
            }
          }
      if (mismatches != 0) ++harness::failures;
    }
  }
}

vorelkan::cubic::SourceView view_of(Dense& dense) {
  vorelkan::cubic::SourceView view;
  view.origin = dense.data.data();
  view.rows = dense.rows;
  view.cols = dense.cols;
  view.chans = dense.chans;
  view.row_stride = static_cast<std::int64_t>(dense.cols * dense.chans);
  view.col_stride = static_cast<std::int64_t>(dense.chans);
  view.chan_stride = 1;
  return view;
}

// A channel count without fixed kernels runs the general strip code.  The
// entry fails to broadcast it to three channels after the resampling, so
// the two sweeps are held to the scalar passes directly.
void general_channel_counts() {
  harness::Random random(7);
  Dense dense{17, 19, 5, random.values(17 * 19 * 5)};
  const AxisContributions rows = vorelkan::cubic::compute_contributions(17, 23, 23.0f / 17.0f);
  const AxisContributions cols = vorelkan::cubic::compute_contributions(19, 6, 6.0f / 19.0f);
  Dense by_rows = harness::scalar_pass(dense, rows, 0);
  Dense by_cols = harness::scalar_pass(dense, cols, 1);
  const Dense rows_first = harness::scalar_pass(by_rows, cols, 1);
  const Dense cols_first = harness::scalar_pass(by_cols, rows, 0);
  for (const KernelSet* set : harness::sets_under_test()) {
    std::vector<float> a(23 * 6 * 5), b(23 * 6 * 5);
    vorelkan::cubic::resample_rows_then_columns(view_of(dense), rows, cols, a.data(), set->cubic, {});
    vorelkan::cubic::resample_columns_then_rows(view_of(dense), cols, rows, b.data(), set->cubic, {});
    ++harness::compared;
    CHECK(harness::agrees(a.data(), rows_first.data.data(), a.size(), set->name));
    CHECK(harness::agrees(b.data(), cols_first.data.data(), b.size(), set->name));
    const std::string failure = harness::failure_message(
        [&] { vorelkan::cubic::cubic_resize_image(harness::make_image(dense, false), 23, 6, set->cubic); });
    CHECK(failure == "could not broadcast array from shape: [23, 6, 5] to: [23, 6, 3]");
  }
}

// Sources that stream from memory take other column kernels where a set has
// them (reading the table straight from the rows of three channels where
// the columns shrink, and in the rows-first sweep, ranges of output
// pixels): both sweeps, forced to that order on small sources, give the
// scalar passes' bits.  The shapes reach odd output widths (a last pixel
// alone), one and two output pixels, taps on the last source pixel
// (mirrored borders), short strips, and rows-first rows of several ranges.
void streamed_sweeps_match_the_scalar_passes() {
  struct Case {
    std::uint64_t rows, cols, chans, h, w;
  };
  const Case cases[] = {
      {21, 37, 3, 13, 19},    // shrink, odd width, 5 rows in the last strip
      {16, 40, 3, 37, 91},    // enlarging columns keep the strips
      {16, 41, 3, 9, 40},     // one pixel fewer: taps on the last pixel, mirrored
      {9, 3, 3, 4, 1},        // one output pixel
      {9, 5, 3, 11, 2},       // two output pixels, both on the border
      {7, 2, 3, 3, 1},        // two source pixels
      {12, 1800, 3, 5, 1333}, // rows first: first-pass rows of two ranges
      {10, 4100, 3, 3, 999},  // rows first, three ranges, reduced about four times
      {30, 17, 1, 11, 9},     // one channel keeps the strips
  };
  for (const Case& c : cases) {
    harness::Random random(static_cast<std::uint32_t>(c.cols * 7 + c.w));
    Dense dense{c.rows, c.cols, c.chans, random.values(c.rows * c.cols * c.chans)};
    const AxisContributions rows = vorelkan::cubic::compute_contributions(
        c.rows, c.h, static_cast<float>(c.h) / static_cast<float>(c.rows));
    const AxisContributions cols = vorelkan::cubic::compute_contributions(
        c.cols, c.w, static_cast<float>(c.w) / static_cast<float>(c.cols));
    Dense by_rows = harness::scalar_pass(dense, rows, 0);
    Dense by_cols = harness::scalar_pass(dense, cols, 1);
    const Dense rows_first = harness::scalar_pass(by_rows, cols, 1);
    const Dense cols_first = harness::scalar_pass(by_cols, rows, 0);
    vorelkan::cubic::SweepOrder order;
    order.streaming = true;
    for (const KernelSet* set : harness::sets_under_test()) {
      std::vector<float> a(c.h * c.w * c.chans, -1.5f), b(c.h * c.w * c.chans, -1.5f);
      vorelkan::cubic::resample_rows_then_columns(view_of(dense), rows, cols, a.data(), set->cubic, order);
      vorelkan::cubic::resample_columns_then_rows(view_of(dense), cols, rows, b.data(), set->cubic, order);
      ++harness::compared;
      CHECK(harness::agrees(a.data(), rows_first.data.data(), a.size(), set->name));
      CHECK(harness::agrees(b.data(), cols_first.data.data(), b.size(), set->name));
    }
  }
}

// A table of 0 taps (a NaN scale) writes +0 into every element, over
// whatever the destination held: the result arrays are not zero-filled.
void zero_taps_write_every_element() {
  const AxisContributions empty_rows =
      vorelkan::cubic::compute_contributions(6, 5, std::numeric_limits<float>::quiet_NaN());
  const AxisContributions empty_cols =
      vorelkan::cubic::compute_contributions(19, 7, std::numeric_limits<float>::quiet_NaN());
  CHECK(empty_rows.taps() == 0 && empty_cols.taps() == 0);
  const AxisContributions rows = vorelkan::cubic::compute_contributions(6, 5, 5.0f / 6.0f);
  const AxisContributions cols = vorelkan::cubic::compute_contributions(19, 7, 7.0f / 19.0f);
  harness::Random random(3);
  Dense dense{6, 19, 3, random.values(6 * 19 * 3, false)};
  for (const KernelSet* set : harness::sets_under_test()) {
    ++harness::compared;
    std::vector<float> out[3];
    for (auto& o : out) o.assign(5 * 7 * 3, -1.5f);
    using namespace vorelkan::cubic;
    resample_rows_then_columns(view_of(dense), empty_rows, cols, out[0].data(), set->cubic, {});
    resample_columns_then_rows(view_of(dense), empty_cols, rows, out[1].data(), set->cubic, {});
    resample_columns_then_rows(view_of(dense), cols, empty_rows, out[2].data(), set->cubic, {});
    bool ok = true;
    for (const auto& o : out)
      for (float v : o) ok = ok && harness::bits(v) == 0;
    if (!ok) {
      std::fprintf(stderr, "%s: a table of 0 taps left an element other than +0\n", set->name);
      ++harness::failures;
    }
  }
}

}  // namespace

int main() {
  every_set_matches_the_scalar_passes();
  general_channel_counts();
  streamed_sweeps_match_the_scalar_passes();
  zero_taps_write_every_element();
  return harness::finish("test_cubic_simd");
}
