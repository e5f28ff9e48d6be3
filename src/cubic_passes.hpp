// The two resampling passes of the bicubic resize, over a strided source and
// a dense row-major destination.  Internal to matlab_cubic_core.
#pragma once

#include <cstdint>

#include "cubic_kernels.hpp"
#include "matlab_cubic_core.hpp"

namespace vorelkan::cubic_detail {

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

// Writes the (table rows, cols, chans) result of resampling along the rows
// into `destination`, dense and row-major.
void resample_rows(const SourceView& source, const AxisContributions& table, float* destination,
                   const CubicKernels& kernels);

// Writes the (rows, table rows, chans) result of resampling along the columns
// into `destination`, dense and row-major.
void resample_columns(const SourceView& source, const AxisContributions& table,
                      float* destination, const CubicKernels& kernels);

// Both passes in one sweep, without a full-size working array: the first
// pass's rows are made a strip at a time, just before the second pass reads
// them.  The bits are those of the two passes run one after the other.
// `destination` receives the dense (h, w, chans) result.
void resample_rows_then_columns(const SourceView& source, const AxisContributions& row_table,
                                const AxisContributions& col_table, float* destination,
                                const CubicKernels& kernels);
void resample_columns_then_rows(const SourceView& source, const AxisContributions& col_table,
                                const AxisContributions& row_table, float* destination,
                                const CubicKernels& kernels);

// Whether the dense (h, w, chans) result of the sweep chosen by `rows_first`
// may be written over the source as it goes, the destination starting where
// the source's buffer does: the source is dense and row-major from there,
// and no output row reaches a source row that the sweep reads after writing
// it.  (The caller checks that the result fits in the source's buffer.)
bool may_write_over_source(const SourceView& source, const AxisContributions& row_table,
                           const AxisContributions& col_table, bool rows_first);

// cubic_resize_image with the kernels of `level` rather than the widest
// available, so that tests can compare every compiled set.  `level` must be
// available (simd_level_available).
Image cubic_resize_image_at(Image image, std::uint64_t h, std::uint64_t w, SimdLevel level);

}  // namespace vorelkan::cubic_detail
