// The order of the two passes and their contribution tables, which every
// way of running the bicubic resize shares, and the sweep that the order
// picks.  Internal to the bicubic resize.
#pragma once

#include <cstdint>

#include "cubic/contributions.hpp"
#include "cubic/kernels.hpp"
#include "cubic/passes.hpp"
#include "cubic/sweeps.hpp"

namespace vorelkan::cubic {

struct ResizeAxes {
  bool rows_first = false;
  // Axes of the same lengths and scale (a square image made square) share
  // the row table.
  bool same_axes = false;
  AxisContributions row_table;
  AxisContributions own_col_table;

  const AxisContributions& col_table() const { return same_axes ? row_table : own_col_table; }
};

// For (rows, cols) resized to (h, w).  The row table is built first, so an
// empty row axis is reported before an empty column axis.  Where the input
// has no elements (`nothing`), the tables' failures are met without
// building them (which would cost time and memory in proportion to the
// input's other axis), and both tables stay empty.
ResizeAxes resize_axes(std::uint64_t rows, std::uint64_t cols, std::uint64_t h, std::uint64_t w,
                       bool nothing);

// Both passes over `source` into the dense (h, w, chans) `destination`, in
// the axes' order.
void sweep(const SourceView& source, const ResizeAxes& axes, float* destination,
           const CubicKernels& kernels, SweepOrder order);

}  // namespace vorelkan::cubic
