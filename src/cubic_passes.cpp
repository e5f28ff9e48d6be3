// Resampling passes.  Every output element is one sequential 32-bit sum
// over the taps of its table row: started at +0, adding the product of
// weight and sample (rounded to 32 bits first) for t = 0, 1, ... in order.
// The loops vectorise across the axis that is not being resampled, where the
// same weight serves many samples: each vector lane carries its own sum, so
// the bits do not depend on the vector width.  The build must not contract
// `acc + w * s` into a fused multiply-add (-ffp-contract=off).
//
// The hot kernels use the compiler's generic vector types rather than
// relying on the auto-vectoriser: at -O3 GCC unrolls and jams the tap loop
// with the lane loop and then leaves the result scalar, at a cost of 2-3x.
// Generic vectors lower to SSE2 at the baseline ISA and to wider registers
// in the copies of the kernels built for wider targets (cubic_kernels_impl),
// chosen at run time.  This file holds the baseline copy and the loops
// around the kernels, which are the same for every target.
#include "cubic_passes.hpp"

#define VORELKAN_KERNEL_NS baseline
#define VORELKAN_VEC_BYTES 16
#include "cubic_kernels_impl.hpp"
#undef VORELKAN_KERNEL_NS
#undef VORELKAN_VEC_BYTES

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace vorelkan::cubic_detail {
namespace {

using std::size_t;

// One output row from source rows of any column and channel strides.
void row_strided(const float* const* rows, const float* weights, size_t taps, const SourceView& src,
                 float* out) {
  for (size_t c = 0; c < src.cols; ++c) {
    for (size_t k = 0; k < src.chans; ++k) {
      const std::int64_t offset = static_cast<std::int64_t>(c) * src.col_stride +
                                  static_cast<std::int64_t>(k) * src.chan_stride;
      float acc = 0.0f;
      for (size_t t = 0; t < taps; ++t) acc = acc + weights[t] * rows[t][offset];
      out[c * src.chans + k] = acc;
    }
  }
}

bool row_is_dense(const SourceView& src) {
  const bool chans_dense = src.chans <= 1 || src.chan_stride == 1;
  const bool cols_dense =
      src.cols <= 1 || src.col_stride == static_cast<std::int64_t>(src.chans);
  return chans_dense && cols_dense;
}

// ------------------------------------------------------------- columns ---
//
// A strip of consecutive source rows is transposed so that one column holds
// all its (row, channel) samples next to each other: strip[c * lanes + b *
// chans + k] = source(r0 + b, c, k).  Each tap of an output column is then a
// contiguous load of `lanes` samples, the weight shared by all of them.

// Source rows per strip, chosen so that a strip column is 16 or 24 floats.
constexpr size_t kMaxStripRows = 16;

size_t strip_rows(size_t chans) {
  if (chans == 3) return kStripRowsColour;
  if (chans == 1) return kStripRowsGrey;
  if (chans >= 16) return 1;
  return 16 / chans;
}

void gather_strided(const float* const* row, size_t count, const SourceView& src, size_t lanes,
                    float* strip) {
  for (size_t b = 0; b < count; ++b) {
    float* lane = strip + b * src.chans;
    for (size_t c = 0; c < src.cols; ++c) {
      const float* sample = row[b] + static_cast<std::int64_t>(c) * src.col_stride;
      for (size_t k = 0; k < src.chans; ++k) {
        lane[c * lanes + k] = sample[static_cast<std::int64_t>(k) * src.chan_stride];
      }
    }
  }
}

void scatter_any(const float* result, size_t count, size_t outputs, size_t chans, size_t lanes,
                 float* const* out) {
  for (size_t b = 0; b < count; ++b) {
    const float* lane = result + b * chans;
    for (size_t i = 0; i < outputs; ++i) {
      for (size_t k = 0; k < chans; ++k) out[b][i * chans + k] = lane[i * lanes + k];
    }
  }
}

void columns_dynamic(const float* strip, const float* weights, const std::uint64_t* indices,
                     size_t outputs, size_t taps, size_t lanes, float* out) {
  for (size_t i = 0; i < outputs; ++i) {
    const float* w = weights + i * taps;
    const std::uint64_t* idx = indices + i * taps;
    float* acc = out + i * lanes;
    std::fill(acc, acc + lanes, 0.0f);
    for (size_t t = 0; t < taps; ++t) {
      const float* sample = strip + idx[t] * lanes;
      const float weight = w[t];
      for (size_t l = 0; l < lanes; ++l) acc[l] = acc[l] + weight * sample[l];
    }
  }
}


// Outputs per step of the column pass.  The strip is filled only as far as
// the step's outputs read it, and their results are written out at once, so
// the strip columns just made and the step's results are still in the first
// cache level when they are read again; the source rows stream in once.
constexpr size_t kColumnStep = 32;

// The column pass over strips of source rows, each row addressed through the
// view's column and channel strides.  Owns the two strip buffers.
class ColumnPass {
 public:
  ColumnPass(const SourceView& src, const AxisContributions& table, const CubicKernels& kernels)
      : kernels_(kernels),
        src_(src),
        table_(table),
        block_(strip_rows(src.chans)),
        lanes_(block_ * src.chans),
        dense_(row_is_dense(src)) {
    plan_direct();
    if (direct_) return;  // no strips
    strip_ = TableArray<float>::uninitialized(src.cols, lanes_);
    result_ = TableArray<float>::uninitialized(kColumnStep, lanes_);
    needed_.resize(table.output_length());
    // needed_[i]: strip columns that outputs 0..i read between them.
    const size_t taps = table.taps();
    size_t reach = 0;
    for (size_t i = 0; i < needed_.size(); ++i) {
      const std::uint64_t* idx = table.indices.row(i);
      for (size_t t = 0; t < taps; ++t) reach = std::max<size_t>(reach, idx[t] + 1);
      needed_[i] = reach;
    }
  }

  size_t block() const { return block_; }

  // Resamples the `count` (at most block()) source rows `row` into the
  // dense output rows `out`.
  void run(const float* const* row, size_t count, float* const* out) {
    if (direct_) {
      kernels_.columns_direct(row, count, plan_, out);
      return;
    }
    const size_t chans = src_.chans;
    const size_t cols = src_.cols;
    const size_t outputs = table_.output_length();
    const size_t taps = table_.taps();
    // Lanes of a short strip are computed and dropped; keep them finite and
    // normal so they cost no more than the others.
    if (count < block_) std::fill(strip_.data(), strip_.data() + cols * lanes_, 0.0f);

    const float* at[kMaxStripRows];
    float* to[kMaxStripRows];
    size_t filled = 0;
    for (size_t i0 = 0; i0 < outputs; i0 += kColumnStep) {
      const size_t step = std::min(kColumnStep, outputs - i0);
      const size_t need = needed_[i0 + step - 1];
      if (need > filled) {
        for (size_t b = 0; b < count; ++b) {
          at[b] = row[b] + static_cast<std::int64_t>(filled) * src_.col_stride;
        }
        gather(at, count, need - filled, strip_.data() + filled * lanes_);
        filled = need;
      }

      const float* weights = table_.weights.row(i0);
      const std::uint64_t* indices = table_.indices.row(i0);
      if (lanes_ == 16) {
        kernels_.columns16(strip_.data(), weights, indices, step, taps, result_.data());
      } else if (lanes_ == 24) {
        kernels_.columns24(strip_.data(), weights, indices, step, taps, result_.data());
      } else {
        columns_dynamic(strip_.data(), weights, indices, step, taps, lanes_, result_.data());
      }

      for (size_t b = 0; b < count; ++b) to[b] = out[b] + i0 * chans;
      if (chans == 1) {
        kernels_.scatter1(result_.data(), count, step, lanes_, to);
      } else if (chans == 3) {
        kernels_.scatter3(result_.data(), count, step, lanes_, to);
      } else {
        scatter_any(result_.data(), count, step, chans, lanes_, to);
      }
    }
  }

 private:
  // Strip columns [0, cols) from the rows `row`, which point at the first
  // of those columns.
  void gather(const float* const* row, size_t count, size_t cols, float* strip) {
    if (dense_ && src_.chans == 1) {
      kernels_.gather1(row, count, cols, lanes_, strip);
    } else if (dense_ && src_.chans == 3) {
      kernels_.gather3(row, count, cols, lanes_, strip);
    } else {
      SourceView part = src_;
      part.cols = cols;
      gather_strided(row, count, part, lanes_, strip);
    }
  }

  // Lays out the DirectColumns plan where the kernels have one and the
  // source rows are dense, of one or three channels.  A block of up to 16
  // (one channel) or 5 (three) output pixels qualifies where every tap of
  // each is the next source pixel, the lanes' floats at tap 0 lie within 48
  // of the block's first, and the window stays inside the row at the last
  // tap.  Each block takes as many pixels as qualify, at least two.
  void plan_direct() {
    const size_t outputs = table_.output_length();
    const size_t taps = table_.taps();
    const size_t chans = src_.chans;
    if (kernels_.columns_direct == nullptr || !dense_ || (chans != 1 && chans != 3) || taps == 0) {
      return;
    }
    const size_t most = chans == 3 ? 5 : 16;  // pixels per block
    auto consecutive = [&](size_t x) {
      const std::uint64_t* idx = table_.indices.row(x);
      for (size_t t = 1; t < taps; ++t) {
        if (idx[t] != idx[0] + t) return false;
      }
      return true;
    };
    // Floats of the window that the first `pixels` pixels from x read at
    // tap 0 (32 or 48), or 0 where they do not form a block.
    auto window_for = [&](size_t x, size_t pixels) -> std::uint64_t {
      const std::uint64_t base = table_.indices(x, 0);
      std::uint64_t reach = 0;
      for (size_t j = 0; j < pixels; ++j) {
        const std::uint64_t b = table_.indices(x + j, 0);
        if (!consecutive(x + j) || b < base || chans * (b - base) + chans > 48) return 0;
        reach = std::max<std::uint64_t>(reach, chans * (b - base) + chans);
      }
      const std::uint64_t window = reach > 32 ? 48 : 32;
      return chans * (base + taps - 1) + window <= chans * src_.cols ? window : 0;
    };
    // Each lane's pixel in its block and channel, found once: a division
    // per lane, tap and block cost more than the rest of the plan.
    size_t lane_pixel[16], lane_chan[16];
    for (size_t lane = 0; lane < 16; ++lane) {
      lane_pixel[lane] = lane / chans;
      lane_chan[lane] = lane % chans;
    }
    // Room for the usual case, full blocks and a few short ones, at once,
    // rather than a reallocation per doubling of seven lists.
    const size_t most_blocks = outputs / most + 8;
    block_x_.reserve(most_blocks);
    block_base_.reserve(most_blocks);
    block_used_.reserve(most_blocks);
    block_far_.reserve(most_blocks);
    block_index_.reserve(16 * most_blocks);
    block_weights_.reserve(16 * taps * most_blocks);
    single_x_.reserve(outputs);
    size_t x = 0;
    while (x < outputs) {
      size_t pixels = std::min(most, outputs - x);
      while (pixels >= 2 && window_for(x, pixels) == 0) --pixels;
      if (pixels < 2) {
        single_x_.push_back(x++);
        continue;
      }
      const std::uint64_t base = table_.indices(x, 0);
      block_x_.push_back(x);
      block_base_.push_back(base);
      const size_t used = pixels * chans;  // lanes
      block_used_.push_back(static_cast<std::uint16_t>((1u << used) - 1));
      std::uint16_t far = 0;
      for (size_t lane = 0; lane < 16; ++lane) {
        const std::int32_t at =
            lane < used ? static_cast<std::int32_t>(chans * (table_.indices(x + lane_pixel[lane], 0) - base) +
                                                    lane_chan[lane])
                        : 0;
        block_index_.push_back(at);
        if (at >= 32) far = static_cast<std::uint16_t>(far | (1u << lane));
      }
      block_far_.push_back(far);
      const float* lane_weights[16];
      for (size_t lane = 0; lane < used; ++lane) lane_weights[lane] = table_.weights.row(x + lane_pixel[lane]);
      for (size_t t = 0; t < taps; ++t) {
        for (size_t lane = 0; lane < 16; ++lane) {
          block_weights_.push_back(lane < used ? lane_weights[lane][t] : 0.0f);
        }
      }
      x += pixels;
    }
    if (block_x_.empty()) return;
    direct_ = true;
    plan_ = DirectColumns{chans,
                          taps,
                          block_x_.size(),
                          block_x_.data(),
                          block_base_.data(),
                          block_index_.data(),
                          block_far_.data(),
                          block_used_.data(),
                          block_weights_.data(),
                          single_x_.size(),
                          single_x_.data(),
                          table_.weights.row(0),
                          table_.indices.row(0)};
  }

  const CubicKernels& kernels_;
  SourceView src_;
  const AxisContributions& table_;
  size_t block_;
  size_t lanes_;
  bool dense_;
  TableArray<float> strip_;
  TableArray<float> result_;
  std::vector<size_t> needed_;
  bool direct_ = false;
  DirectColumns plan_{};
  std::vector<std::uint64_t> block_x_, block_base_, single_x_;
  std::vector<std::int32_t> block_index_;
  std::vector<std::uint16_t> block_far_, block_used_;
  std::vector<float> block_weights_;
};

// One output row of the row pass: the table row's taps over the rows
// `source_row(index)`.
template <typename RowOf>
void row_pass_row(const CubicKernels& kernels, const AxisContributions& table, size_t i,
                  const SourceView& src, bool dense, RowOf source_row,
                  std::vector<const float*>& rows, float* out) {
  const size_t taps = table.taps();
  const float* w = table.weights.row(i);
  const std::uint64_t* idx = table.indices.row(i);
  // The table already holds the mirrored source row of every tap.
  for (size_t t = 0; t < taps; ++t) rows[t] = source_row(idx[t]);
  if (dense) {
    kernels.rows(rows.data(), w, taps, src.cols * src.chans, out);
  } else {
    row_strided(rows.data(), w, taps, src, out);
  }
}

SourceView dense_rows(const SourceView& like, std::uint64_t rows, std::uint64_t cols) {
  SourceView view;
  view.rows = rows;
  view.cols = cols;
  view.chans = like.chans;
  view.row_stride = static_cast<std::int64_t>(cols * like.chans);
  view.col_stride = static_cast<std::int64_t>(like.chans);
  view.chan_stride = 1;
  return view;
}

}  // namespace

void resample_rows(const SourceView& src, const AxisContributions& table, float* destination,
                   const CubicKernels& kernels) {
  const size_t outputs = table.output_length();
  const size_t span = src.cols * src.chans;
  if (outputs == 0 || span == 0) return;
  const bool dense = row_is_dense(src);
  std::vector<const float*> rows(table.taps());
  auto source_row = [&](std::uint64_t r) {
    return src.origin + static_cast<std::int64_t>(r) * src.row_stride;
  };
  for (size_t i = 0; i < outputs; ++i) {
    row_pass_row(kernels, table, i, src, dense, source_row, rows, destination + i * span);
  }
}

void resample_columns(const SourceView& src, const AxisContributions& table, float* destination,
                      const CubicKernels& kernels) {
  const size_t outputs = table.output_length();
  const size_t rows = src.rows;
  const size_t chans = src.chans;
  if (outputs == 0 || rows == 0 || chans == 0) return;
  // A non-empty table implies a non-empty source axis.
  const size_t out_span = outputs * chans;
  ColumnPass pass(src, table, kernels);
  const size_t block = pass.block();
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  for (size_t r0 = 0; r0 < rows; r0 += block) {
    const size_t count = std::min(block, rows - r0);
    for (size_t b = 0; b < count; ++b) {
      row[b] = src.origin + static_cast<std::int64_t>(r0 + b) * src.row_stride;
      out[b] = destination + (r0 + b) * out_span;
    }
    pass.run(row, count, out);
  }
}

// Rows, then columns: each strip of first-pass rows is made into a small
// buffer and resampled along the columns straight into the output rows.
// Floats of each row per range of the row pass above: a multiple of every
// kernel set's widest block, so ranges add no scalar tails.
constexpr size_t kRowRange = 2048;

void resample_rows_then_columns(const SourceView& src, const AxisContributions& row_table,
                                const AxisContributions& col_table, float* destination,
                                const CubicKernels& kernels) {
  const size_t h = row_table.output_length();
  const size_t w = col_table.output_length();
  const size_t chans = src.chans;
  if (h == 0 || w == 0 || chans == 0) return;
  const SourceView middle = dense_rows(src, h, src.cols);
  const size_t middle_span = src.cols * chans;
  const size_t out_span = w * chans;
  ColumnPass columns(middle, col_table, kernels);
  const size_t block = columns.block();
  TableArray<float> band = TableArray<float>::uninitialized(block, middle_span);

  const bool dense = row_is_dense(src);
  std::vector<const float*> taps(row_table.taps());
  auto source_row = [&](std::uint64_t r) {
    return src.origin + static_cast<std::int64_t>(r) * src.row_stride;
  };
  const size_t tap_count = row_table.taps();
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  for (size_t i0 = 0; i0 < h; i0 += block) {
    const size_t count = std::min(block, h - i0);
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
      const size_t count =
          std::min<size_t>({block_, rows_ - have_hi_, capacity_ - (have_hi_ - have_lo_)});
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

// Columns, then rows: first-pass rows are made strip by strip into a ring
// that holds the window of rows the current output row reads, plus a strip.
void resample_columns_then_rows(const SourceView& src, const AxisContributions& col_table,
                                const AxisContributions& row_table, float* destination,
                                const CubicKernels& kernels) {
  const size_t h = row_table.output_length();
  const size_t w = col_table.output_length();
  const size_t chans = src.chans;
  if (h == 0 || w == 0 || chans == 0) return;
  const size_t rows = src.rows;  // non-zero: the row table has rows
  const size_t taps = row_table.taps();
  const size_t span = w * chans;
  const SourceView middle = dense_rows(src, rows, w);

  ColumnPass columns(src, col_table, kernels);
  const RingPlan plan = plan_ring(row_table, rows, columns.block());
  TableArray<float> ring = TableArray<float>::uninitialized(plan.capacity, span);
  auto slot = [&](std::uint64_t r) { return ring.row(r % plan.capacity); };

  RingWindow window(rows, columns.block(), plan.capacity);
  const float* row[kMaxStripRows];
  float* out[kMaxStripRows];
  std::vector<const float*> tap_rows(taps);
  for (size_t i = 0; i < h; ++i) {
    window.cover(plan.lo[i], plan.hi[i], [&](std::uint64_t first, size_t count) {
      for (size_t b = 0; b < count; ++b) {
        row[b] = src.origin + static_cast<std::int64_t>(first + b) * src.row_stride;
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

const CubicKernels& kernels_for(SimdLevel level) noexcept {
#ifdef VORELKAN_X86_PATHS
  if (level == SimdLevel::avx512) return avx512::kernels();
  if (level == SimdLevel::avx2) return avx2::kernels();
#else
  (void)level;
#endif
  return baseline::kernels();
}

}  // namespace vorelkan::cubic_detail
