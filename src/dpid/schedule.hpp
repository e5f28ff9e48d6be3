// The order in which the downscaler's pass reads its input and writes its
// result, written once for the pass itself and for the rule that decides
// whether the result may be written over the input as the pass goes
// (may_overwrite_input), which must mirror it exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dpid/footprints.hpp"
#include "dpid/job.hpp"

namespace vorelkan::dpid {
namespace {  // internal linkage: the kernel bodies use these too

// Step y of the pass first makes the footprint means of every output row
// up to this one that it has not made yet (rows 0 and 1 at step 0, row
// y + 1 at every later step), then writes output row y.  A mean row reads
// the input rows of its footprints.
constexpr std::size_t last_mean_row_of_step(std::size_t y, std::size_t h) {
  return y + 1 < h ? y + 1 : h - 1;
}

// Whether a column group whose footprints hold `cells` padded cells per
// lane in one output row has its powers made in a shared batch, from the
// values the mean pass kept; a group too large for that sums its pixels one
// at a time, reading them from the input.
constexpr bool fits_power_batch(std::size_t cells, std::size_t lanes) {
  return cells <= kPowBatch / lanes;
}

}  // namespace

// Whether the result may be written over the input as the pass goes, given
// that the input is row-major from its buffer's start and at least as large
// as the result: the weighted pass reads only what the mean pass kept (or
// there is no weighted pass), and no output row reaches the input rows that
// later steps read.
bool may_overwrite_input(const AxisTable& rows, const ColumnGroups& groups, std::size_t lanes,
                         bool by_area, bool keep, std::size_t most_row_cells, std::uint64_t h,
                         std::uint64_t w, std::size_t nc, std::int64_t in_row_floats);

// The same for the whole-cell pass for l = +-0 (whole_body.hpp), which for
// each output row reads its footprint rows a chunk of output pixels at a
// time, from the chunk's first input float to its last, and writes the
// chunk's output after it: later chunks and rows read only floats past
// what is written, provided the footprint rows of one output row hold at
// least an output row (they hold at least w whole pixels).
bool whole_area_may_overwrite_input(std::size_t cells_per_row_footprint, std::uint64_t w,
                                    std::size_t nc, std::int64_t in_row_floats);

}  // namespace vorelkan::dpid
