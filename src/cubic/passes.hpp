// The two passes of the bicubic resize over a strided source, one output
// row (row pass) or one strip of source rows (column pass) at a time; the
// sweeps (sweeps.hpp) interleave them.  Internal to the bicubic resize.
//
// Every output element is one sequential 32-bit sum over the taps of its
// table row: started at +0, adding the product of weight and sample
// (rounded to 32 bits first) for t = 0, 1, ... in order.  The loops
// vectorise across the axis that is not being resampled, where the same
// weight serves many samples: each vector lane carries its own sum, so the
// bits do not depend on the vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/table.hpp"
#include "cubic/contributions.hpp"
#include "cubic/kernels.hpp"

namespace vorelkan::cubic {

// A (rows, cols, chans) source addressed through signed element strides from
// the position of element (0, 0, 0).  A 2-D image is one with chans = 1.
struct SourceView {
  const float* origin = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t chans = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
  std::int64_t chan_stride = 0;
};

// Whether each row's pixels and channels lie next to each other.
bool row_is_dense(const SourceView& src);

// A dense row-major view of (rows, cols) pixels with `like`'s channels.
SourceView dense_rows(const SourceView& like, std::uint64_t rows, std::uint64_t cols);

// Most source rows in one strip of the column pass.
inline constexpr std::size_t kMaxStripRows = 16;

// Source rows per strip of the column pass, chosen so that a strip column is
// 16 or 24 floats.
std::size_t strip_rows(std::size_t chans);

// One output row from source rows of any column and channel strides.
void row_strided(const float* const* rows, const float* weights, std::size_t taps,
                 const SourceView& src, float* out);

// One output row of the row pass: the table row's taps over the rows
// `source_row(index)`; `rows` is room for the tap count's row pointers.
template <typename RowOf>
void row_pass_row(const CubicKernels& kernels, const AxisContributions& table, std::size_t i,
                  const SourceView& src, bool dense, RowOf source_row,
                  std::vector<const float*>& rows, float* out) {
  const std::size_t taps = table.taps();
  const float* w = table.weights.row(i);
  const std::uint64_t* idx = table.indices.row(i);
  // The table already holds the mirrored source row of every tap.
  for (std::size_t t = 0; t < taps; ++t) rows[t] = source_row(idx[t]);
  if (dense) {
    kernels.rows(rows.data(), w, taps, src.cols * src.chans, out);
  } else {
    row_strided(rows.data(), w, taps, src, out);
  }
}

// The column pass over strips of source rows, each row addressed through the
// view's column and channel strides.  A strip of consecutive source rows is
// transposed so that one column holds all its (row, channel) samples next
// to each other: strip[c * lanes + b * chans + k] = source(r0 + b, c, k).
// Each tap of an output column is then a contiguous load of `lanes`
// samples, the weight shared by all of them.  Owns the two strip buffers.
class ColumnPass {
 public:
  // `streaming`: the sweep reads the source rows once, from memory rather
  // than from the cache, where reading the table straight from the rows
  // (PixelColumns) beats the strips' transpositions; in the cache the
  // strips' wider loads win.
  ColumnPass(const SourceView& src, const AxisContributions& table, const CubicKernels& kernels,
             bool streaming);

  std::size_t block() const { return block_; }

  // Whether the pass reads the table straight from the rows, so that it may
  // run over a range of output pixels (run_range).
  bool by_pixels() const { return pixels_; }

  // Resamples the `count` (at most block()) source rows `row` into the
  // dense output rows `out`.
  void run(const float* const* row, std::size_t count, float* const* out);

  // The same for output pixels [x0, x1) alone, where by_pixels(): `out`
  // points at the rows' pixel 0, and only the source pixels that those
  // outputs' taps name (and the pixel after the last, where there is one)
  // are read.
  void run_range(const float* const* row, std::size_t count, std::size_t x0, std::size_t x1,
                 float* const* out);

 private:
  void gather(const float* const* row, std::size_t count, std::size_t cols, float* strip);
  void plan_direct();
  void plan_pixels();

  const CubicKernels& kernels_;
  SourceView src_;
  const AxisContributions& table_;
  std::size_t block_;
  std::size_t lanes_;
  bool dense_;
  Table<float> strip_;
  Table<float> result_;
  std::vector<std::size_t> needed_;
  bool direct_ = false;
  DirectColumns plan_{};
  std::vector<std::uint64_t> block_x_, block_base_, single_x_;
  std::vector<std::int32_t> block_index_;
  std::vector<std::uint16_t> block_far_, block_used_;
  std::vector<float> block_weights_;
  bool pixels_ = false;
  PixelColumns pixel_plan_{};
  std::vector<std::uint8_t> exact_;
};

}  // namespace vorelkan::cubic
