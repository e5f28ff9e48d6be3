// Both passes of the bicubic resize in one sweep, without a full-size
// working array: the first pass's rows are made a strip at a time, just
// before the second pass reads them.  The bits are those of the two passes
// run one after the other.  Internal to the bicubic resize.
#pragma once

#include <cstdint>
#include <vector>

#include "cubic/contributions.hpp"
#include "cubic/kernels.hpp"
#include "cubic/passes.hpp"
#include "cubic/source_rows.hpp"

namespace vorelkan::cubic {

// What a sweep may assume of its source and destination when it orders its
// work; the bits do not depend on it.
struct SweepOrder {
  // The destination is the source's own buffer (see may_write_over_source).
  bool over_source = false;
  // The source is larger than the cache, so that the sweep's first reads of
  // it come from memory.
  bool streaming = false;
  // Where the source's rows are read, where not in place from the view's
  // origin (the view then gives their shape alone).  It is asked for the
  // windows that planned_windows() gives, in that order.
  SourceRows* rows = nullptr;
};

// Sources of this many bytes or more stream from memory (SweepOrder).
inline constexpr std::uint64_t kStreamingBytes = std::uint64_t{16} << 20;

// `destination` receives the dense (h, w, chans) result.
void resample_rows_then_columns(const SourceView& source, const AxisContributions& row_table,
                                const AxisContributions& col_table, float* destination,
                                const CubicKernels& kernels, SweepOrder order);
void resample_columns_then_rows(const SourceView& source, const AxisContributions& col_table,
                                const AxisContributions& row_table, float* destination,
                                const CubicKernels& kernels, SweepOrder order);

// The windows of source rows that the sweep chosen by `rows_first` asks its
// SourceRows for, in the order it asks for them.
std::vector<RowWindow> planned_windows(const SourceView& source, const AxisContributions& row_table,
                                       const AxisContributions& col_table, bool rows_first);

// Whether the dense (h, w, chans) result of the sweep chosen by `rows_first`
// may be written over the source as it goes, the destination starting where
// the source's buffer does: the source is dense and row-major from there,
// and no output row reaches a source row that the sweep reads after writing
// it.  (The caller checks that the result fits in the source's buffer.)
bool may_write_over_source(const SourceView& source, const AxisContributions& row_table,
                           const AxisContributions& col_table, bool rows_first);

}  // namespace vorelkan::cubic
