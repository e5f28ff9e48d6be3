// The two sweeps of the bicubic resize, each running both passes at once
// without a full-size working array, and the rule that decides whether a
// sweep's result may be written over its source, which replays the sweep's
// own schedule.
#include "cubic/sweeps.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/table.hpp"
#include "cubic/passes.hpp"

namespace vorelkan::cubic {
namespace {

using std::size_t;

// Floats of each row per range of the row pass above: a multiple of every
// kernel set's widest block, so ranges add no scalar tails.
constexpr size_t kRowRange = 2048;

// Floats of each first-pass row per range of output pixels where the
// column pass reads the table straight from the rows: the band's rows over
// one range, with the source rows that they read, stay in the second cache
// level until the column pass has read them again.
constexpr size_t kPixelRange = 4096;

// The first-pass rows that the columns-then-rows sweep holds in its ring:
// [have_lo, have_hi), at most `capacity` of them, made `block` at a time.
class RingWindow {
 public:
  RingWindow(std::uint64_t rows, std::size_t block, std::size_t capacity)
      : rows_(rows), block_(block), capacity_(capacity) {}

  // Makes the window cover [lo, hi), the rows one output row reads:
  // make(first, count) is called for each run of rows to be made.
  template <typename Make>
  void cover(std::uint64_t lo, std::uint64_t hi, Make&& make) {
    if (lo < have_lo_ || lo >= have_hi_) {
      have_lo_ = have_hi_ = lo;  // window moved back or past: start afresh
    } else {
      have_lo_ = lo;
    }
    while (have_hi_ < hi) {
      const size_t count = static_cast<size_t>(
          std::min<std::uint64_t>({block_, rows_ - have_hi_, capacity_ - (have_hi_ - have_lo_)}));
      make(have_hi_, count);
      have_hi_ += count;
    }
  }

 private:
  std::uint64_t rows_;
  size_t block_, capacity_;
  std::uint64_t have_lo_ = 0, have_hi_ = 0;
};

// What the columns-then-rows sweep needs besides its tables: the window of
// first-pass rows [lo[i], hi[i]) that each output row i reads, and the
// ring's capacity.
struct RingPlan {
  std::vector<std::uint64_t> lo, hi;
  size_t capacity = 0;
};

RingPlan plan_ring(const AxisContributions& row_table, std::uint64_t rows, size_t block) {
  const size_t h = row_table.output_length();
  const size_t taps = row_table.taps();
  RingPlan plan;
  plan.lo.assign(h, 0);
  plan.hi.assign(h, 0);
  size_t widest = 0;
  for (size_t i = 0; i < h; ++i) {
    const std::uint64_t* idx = row_table.indices.row(i);
    std::uint64_t a = rows, b = 0;
    for (size_t t = 0; t < taps; ++t) {
      a = std::min(a, idx[t]);
      b = std::max(b, idx[t] + 1);
    }
    if (taps == 0) a = b = 0;
    plan.lo[i] = a;
    plan.hi[i] = b;
    widest = std::max<size_t>(widest, b - a);
  }
  plan.capacity = std::min<size_t>(rows, widest + block);
  return plan;
}

// The source rows that output rows [i0, i0 + count) of the row pass read.
RowWindow band_window(const AxisContributions& row_table, size_t i0, size_t count) {
  const size_t taps = row_table.taps();
  RowWindow window{UINT64_MAX, 0};
  for (size_t i = i0; i < i0 + count; ++i) {
    const std::uint64_t* idx = row_table.indices.row(i);
    for (size_t t = 0; t < taps; ++t) {
      window.lo = std::min(window.lo, idx[t]);
      window.hi = std::max(window.hi, idx[t] + 1);
    }
  }
  if (window.hi == 0) window.lo = 0;
  return window;
}

// A range of output pixels [x0, x1) of the column pass and the first-pass
// pixels [lo, hi) that it reads.
struct PixelRange {
  size_t x0, x1;
  std::uint64_t lo, hi;
};

// Output pixel ranges whose first-pass pixels span about kPixelRange floats
// (at least one output pixel each).  Each range also reads the pixel after
// its last tap where there is one: the column kernel's 4-float loads touch
// it, and it must hold a computed value.
std::vector<PixelRange> pixel_ranges(const AxisContributions& col_table, std::uint64_t cols,
                                     size_t chans) {
  const size_t w = col_table.output_length();
  const size_t taps = col_table.taps();
  std::vector<PixelRange> ranges;
  size_t x = 0;
  while (x < w) {
    PixelRange range{x, x, cols, 0};
    while (x < w) {
      const std::uint64_t* idx = col_table.indices.row(x);
      std::uint64_t lo = range.lo, hi = range.hi;
      for (size_t t = 0; t < taps; ++t) {
        lo = std::min(lo, idx[t]);
        hi = std::max<std::uint64_t>(hi, std::min<std::uint64_t>(idx[t] + 2, cols));
      }
      if (x > range.x0 && (hi - lo) * chans > kPixelRange) break;
      range.lo = lo;
      range.hi = hi;
      ++x;
    }
    range.x1 = x;
    ranges.push_back(range);
  }
  return ranges;
}

// Rows, then columns, where the column pass reads the table straight from
// the rows: each band of first-pass rows is made a range of output pixels
// at a time and resampled at once, so that the range's first-pass samples,
// and the source rows that the band reads over that range, are still in
// the second cache level when they are read again.  A band's output rows
// are written range by range while its source rows are still being read,
// which may_write_over_source does not replay: this order is only for a
// destination apart from the source.
void rows_then_columns_by_ranges(const SourceView& src, SourceRows& source_rows,
                                 const AxisContributions& row_table,
                                 const AxisContributions& col_table, float* destination,
                                 ColumnPass& columns, Table<float>& band,
                                 const CubicKernels& kernels) {
  const size_t h = row_table.output_length();
  const size_t chans = src.chans;
  const size_t out_span = col_table.output_length() * chans;
  const size_t block = columns.block();
  const size_t tap_count = row_table.taps();
  std::vector<const float*> taps(tap_count);
  const std::vector<PixelRange> ranges = pixel_ranges(col_table, src.cols, chans);
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  for (size_t i0 = 0; i0 < h; i0 += block) {
    const size_t count = std::min(block, h - i0);
    source_rows.cover(band_window(row_table, i0, count));
    for (size_t b = 0; b < count; ++b) {
      row[b] = band.row(b);
      out[b] = destination + (i0 + b) * out_span;
    }
    for (const PixelRange& range : ranges) {
      const size_t first = range.lo * chans;
      const size_t span = (range.hi - range.lo) * chans;
      for (size_t b = 0; b < count; ++b) {
        const std::uint64_t* idx = row_table.indices.row(i0 + b);
        for (size_t t = 0; t < tap_count; ++t) {
          taps[t] = source_rows.row(idx[t]) + first;
        }
        kernels.rows(taps.data(), row_table.weights.row(i0 + b), tap_count, span,
                     band.row(b) + first);
      }
      columns.run_range(row, count, range.x0, range.x1, out);
    }
  }
}

}  // namespace

// Rows, then columns: each strip of first-pass rows is made into a small
// buffer and resampled along the columns straight into the output rows.
void resample_rows_then_columns(const SourceView& src, const AxisContributions& row_table,
                                const AxisContributions& col_table, float* destination,
                                const CubicKernels& kernels, SweepOrder order) {
  const size_t h = row_table.output_length();
  const size_t w = col_table.output_length();
  const size_t chans = src.chans;
  if (h == 0 || w == 0 || chans == 0) return;
  const SourceView middle = dense_rows(src, h, src.cols);
  const size_t middle_span = src.cols * chans;
  const size_t out_span = w * chans;
  const bool dense = row_is_dense(src);
  // Where the source streams, the band is made and read again a range at a
  // time, unless the output is written over the source: then the
  // full-width order below, which the rule for writing over replays, is
  // kept.
  ColumnPass columns(middle, col_table, kernels, dense && order.streaming && !order.over_source);
  const size_t block = columns.block();
  Table<float> band = Table<float>::uninitialized(block, middle_span);
  SourceRows in_place(src);
  SourceRows& source_rows = order.rows != nullptr ? *order.rows : in_place;
  if (columns.by_pixels()) {
    rows_then_columns_by_ranges(src, source_rows, row_table, col_table, destination, columns, band,
                                kernels);
    return;
  }

  std::vector<const float*> taps(row_table.taps());
  auto source_row = [&](std::uint64_t r) { return source_rows.row(r); };
  const size_t tap_count = row_table.taps();
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  for (size_t i0 = 0; i0 < h; i0 += block) {
    const size_t count = std::min(block, h - i0);
    source_rows.cover(band_window(row_table, i0, count));
    if (dense) {
      // The band's rows are made a column range at a time: the source rows
      // that the whole band reads, over one range, stay in the second cache
      // level while its rows reread them, where full rows would not.
      for (size_t x0 = 0; x0 < middle_span; x0 += kRowRange) {
        const size_t span = std::min(kRowRange, middle_span - x0);
        for (size_t b = 0; b < count; ++b) {
          const std::uint64_t* idx = row_table.indices.row(i0 + b);
          for (size_t t = 0; t < tap_count; ++t) taps[t] = source_row(idx[t]) + x0;
          kernels.rows(taps.data(), row_table.weights.row(i0 + b), tap_count, span,
                       band.row(b) + x0);
        }
      }
    }
    for (size_t b = 0; b < count; ++b) {
      if (!dense) row_pass_row(kernels, row_table, i0 + b, src, dense, source_row, taps, band.row(b));
      row[b] = band.row(b);
      out[b] = destination + (i0 + b) * out_span;
    }
    columns.run(row, count, out);
  }
}

// Columns, then rows: first-pass rows are made strip by strip into a ring
// that holds the window of rows the current output row reads, plus a strip.
void resample_columns_then_rows(const SourceView& src, const AxisContributions& col_table,
                                const AxisContributions& row_table, float* destination,
                                const CubicKernels& kernels, SweepOrder order) {
  const size_t h = row_table.output_length();
  const size_t w = col_table.output_length();
  const size_t chans = src.chans;
  if (h == 0 || w == 0 || chans == 0) return;
  const size_t rows = src.rows;  // non-zero: the row table has rows
  const size_t taps = row_table.taps();
  const size_t span = w * chans;
  const SourceView middle = dense_rows(src, rows, w);

  ColumnPass columns(src, col_table, kernels, order.streaming);
  const RingPlan plan = plan_ring(row_table, rows, columns.block());
  Table<float> ring = Table<float>::uninitialized(plan.capacity, span);
  auto slot = [&](std::uint64_t r) { return ring.row(r % plan.capacity); };

  SourceRows in_place(src);
  SourceRows& source_rows = order.rows != nullptr ? *order.rows : in_place;
  RingWindow window(rows, columns.block(), plan.capacity);
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  std::vector<const float*> tap_rows(taps);
  for (size_t i = 0; i < h; ++i) {
    window.cover(plan.lo[i], plan.hi[i], [&](std::uint64_t first, size_t count) {
      source_rows.cover({first, first + count});
      for (size_t b = 0; b < count; ++b) {
        row[b] = source_rows.row(first + b);
        out[b] = slot(first + b);
      }
      columns.run(row, count, out);
    });
    // Every row that output row i reads lies in [lo, lo + capacity): its
    // slot follows from lo's without a division per tap.
    const std::uint64_t lo = plan.lo[i];
    const std::uint64_t lo_slot = lo % plan.capacity;
    row_pass_row(kernels, row_table, i, middle, true,
                 [&](std::uint64_t r) -> const float* {
                   std::uint64_t k = lo_slot + (r - lo);
                   if (k >= plan.capacity) k -= plan.capacity;
                   return ring.row(k);
                 },
                 tap_rows, destination + i * span);
  }
}

std::vector<RowWindow> planned_windows(const SourceView& src, const AxisContributions& row_table,
                                       const AxisContributions& col_table, bool rows_first) {
  std::vector<RowWindow> windows;
  const size_t h = row_table.output_length();
  if (h == 0 || col_table.output_length() == 0 || src.chans == 0) return windows;  // no sweep
  const size_t block = strip_rows(src.chans);
  if (rows_first) {
    for (size_t i0 = 0; i0 < h; i0 += block) {
      windows.push_back(band_window(row_table, i0, std::min(block, h - i0)));
    }
    return windows;
  }
  const RingPlan plan = plan_ring(row_table, src.rows, block);
  RingWindow window(src.rows, block, plan.capacity);
  for (size_t i = 0; i < h; ++i) {
    window.cover(plan.lo[i], plan.hi[i], [&](std::uint64_t first, size_t count) {
      windows.push_back({first, first + count});
    });
  }
  return windows;
}

bool may_write_over_source(const SourceView& src, const AxisContributions& row_table,
                           const AxisContributions& col_table, bool rows_first) {
  const std::uint64_t span = src.cols * src.chans;
  const bool dense = src.row_stride == static_cast<std::int64_t>(span) && row_is_dense(src);
  const size_t h = row_table.output_length();
  const size_t w = col_table.output_length();
  if (!dense || span == 0 || h == 0 || w == 0 || src.chans == 0) return true;  // nothing read
  // first_read[i]: the least source row read once output rows 0 .. i - 1
  // are written (src.rows: none).  Output rows 0 .. i - 1 end at
  // i * w * chans floats, which must not pass the start of that row.
  std::vector<std::uint64_t> first_read(h + 1, src.rows);
  const size_t block = strip_rows(src.chans);
  if (rows_first) {
    // A band of `block` output rows reads its source rows, then writes its
    // rows.
    const size_t taps = row_table.taps();
    for (size_t i = h; i-- > 0;) {
      const std::uint64_t* idx = row_table.indices.row(i);
      first_read[i] = first_read[i + 1];
      for (size_t t = 0; t < taps; ++t) first_read[i] = std::min(first_read[i], idx[t]);
    }
    for (size_t e = block; e < h; e += block) {
      if (e * w * src.chans > first_read[e] * span) return false;
    }
    return true;
  }
  // Rows are read once into the ring, as the sweep's window moves.
  const RingPlan plan = plan_ring(row_table, src.rows, block);
  RingWindow window(src.rows, block, plan.capacity);
  std::vector<std::uint64_t> read_at(h, src.rows);
  for (size_t i = 0; i < h; ++i) {
    window.cover(plan.lo[i], plan.hi[i], [&](std::uint64_t first, size_t) {
      read_at[i] = std::min(read_at[i], first);
    });
  }
  for (size_t i = h; i-- > 0;) first_read[i] = std::min(first_read[i + 1], read_at[i]);
  for (size_t e = 1; e < h; ++e) {
    if (e * w * src.chans > first_read[e] * span) return false;
  }
  return true;
}

}  // namespace vorelkan::cubic
