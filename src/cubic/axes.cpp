#include "cubic/axes.hpp"

namespace vorelkan::cubic {

ResizeAxes resize_axes(std::uint64_t rows, std::uint64_t cols, std::uint64_t h, std::uint64_t w,
                       bool nothing) {
  const float scale_h = static_cast<float>(h) / static_cast<float>(rows);
  const float scale_w = static_cast<float>(w) / static_cast<float>(cols);
  ResizeAxes axes;
  // The axis with the smaller scale goes first; ties and NaN scales take
  // the columns first.  The order changes the bits, not just the speed.
  axes.rows_first = scale_w > scale_h;
  axes.same_axes = rows == cols && h == w;
  if (nothing) {
    check_contributions(rows, h, scale_h);
    check_contributions(cols, w, scale_w);
  } else {
    axes.row_table = compute_contributions(rows, h, scale_h);
    if (!axes.same_axes) axes.own_col_table = compute_contributions(cols, w, scale_w);
  }
  return axes;
}

void sweep(const SourceView& source, const ResizeAxes& axes, float* destination,
           const CubicKernels& kernels, SweepOrder order) {
  if (axes.rows_first) {
    resample_rows_then_columns(source, axes.row_table, axes.col_table(), destination, kernels, order);
  } else {
    resample_columns_then_rows(source, axes.col_table(), axes.row_table, destination, kernels, order);
  }
}

}  // namespace vorelkan::cubic
