// What one call's pass reads and writes, described in plain pointers, and
// the table of the pass's entry points in a kernel set.  dpid.cpp builds the
// footprint tables and the work buffers; the kernels, compiled once per
// kernel set, only read the tables.  Every set gives the same bits: vector
// lanes carry different output pixels, each with its own sums in its own
// order.  Internal to the downscaler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dpid/pow.hpp"

namespace vorelkan::dpid {

// Smallest denominator of a mean: 2^-23.
inline constexpr float kMeanFloor = 1.1920929e-7f;

// Unnormalised binomial guidance kernel, [row offset][column offset].
inline constexpr float kGuidanceKernel[3][3] = {
    {1.0f, 2.0f, 1.0f}, {2.0f, 4.0f, 2.0f}, {1.0f, 2.0f, 1.0f}};

// Floats per batch of powers in the weighted pass (a whole number of
// vectors of every width).  Batching keeps the powers in a loop of their
// own: vector code for the exponents with a closed form, and powf, which
// clobbers every vector register, away from the accumulation.
inline constexpr std::size_t kPowBatch = 4096;

// Floats of the scratch in which the whole-cell pass for l = +-0 forms the
// footprint sums of a chunk of an output row (whole_body.hpp), and the
// widest footprint, in input floats per output pixel, that it takes.
inline constexpr std::size_t kWholeScratch = 2048;
inline constexpr std::size_t kWholeWidest = 64;

// Footprints of every output index along one axis.  Cells of output index n
// are [begin[n], begin[n + 1]) in the factor arrays; cell t of n is input
// index first[n] + (t - begin[n]).
struct AxisView {
  const std::uint64_t* first;
  const std::size_t* begin;
  const float* start_factor;
  const float* end_factor;
  const float* factor_product;  // start_factor * end_factor
};

// The column footprints of `lanes` neighbouring output columns side by side
// (group g holds columns lanes * g + k).  A lane whose footprint is shorter
// than the longest of its group is padded with cells of factor 0 whose
// value is masked to 0: adding +0 leaves every running sum unchanged,
// because a sum started at +0 never becomes -0.
struct GroupView {
  std::size_t count;
  const std::size_t* begin;     // per group, one extra at the end: first padded cell
  const float* factor;          // per padded cell, `lanes` floats: the column factor product
  const std::int32_t* keep;     // per padded cell, `lanes` masks: all ones for a real cell
  const std::int64_t* offset;   // per padded cell, `lanes`: j * column stride, 0 for padding
  // Per group: every real cell's column, and column 0 of the padding, has a
  // next column in its row, so a four-float load at it stays in the row.
  const char* has_next;
  // Per group: d when every lane has a real cell in every padded cell and
  // the offsets of each padded cell step by d from lane to lane (as they do
  // wherever the reduction factor is a whole number); else 0.
  const std::int64_t* lane_step;
};

// Everything one call's pass reads and writes.
struct DpidJob {
  // The used channels of input pixel (i, j): origin[i * row_stride +
  // j * col_stride + c * chan_stride].
  const float* origin;
  std::int64_t row_stride;
  std::int64_t col_stride;
  std::int64_t chan_stride;
  std::uint64_t h;  // output rows, non-zero
  std::uint64_t w;  // output columns, non-zero
  float l;
  bool by_area;     // l is +0 or -0
  // No row or column footprint is empty, so every pixel footprint has a
  // positive coverage sum (each coverage factor is positive).
  bool positive_coverage;
  // Cells per row and column footprint when every footprint covers whole
  // cells (footprints.hpp: whole_cells), else 0; whole_sum is then the
  // coverage sum of every pixel footprint, the cell count.
  std::size_t whole_rows;
  std::size_t whole_cols;
  float whole_sum;
  // 1 / whole_sum where whole_sum is a power of two, else 0: dividing by a
  // power of two and multiplying by its reciprocal round the same real
  // number, so they give the same bits for every float.
  float whole_scale;
  // l = +-0 with whole cells, channels next to each other and footprints
  // at most kWholeWidest input floats wide: the whole-cell pass
  // (whole_body.hpp) makes every output row, with `scratch` of
  // kWholeScratch floats.
  bool whole_area;
  // Whether the whole-cell pass may write its result with stores that
  // bypass the caches: a result too large to be in them when it is read.
  bool whole_stream;
  float recip_kernel_sum;
  AxisView rows;
  AxisView cols;
  GroupView groups;
  PowForm form;
  // Work buffers, with NC the channels used (1 or 3):
  float* means;    // 3 slots of NC planes of w floats
  float* sums;     // 3 * w * (NC + 1) when by_area
  float* guide;    // NC planes of w floats
  float* scratch;  // kPowBatch * (1 + NC) unless by_area (see whole_area); 64-byte aligned
  // When not null (l != 0 and small enough footprints): two slots of
  // `kept_slot` floats, 64-byte aligned, in which the footprint-mean pass
  // keeps the lane values of its row's cells for the weighted pass of the
  // same row, which then need not load and transpose them again.  A slot
  // holds NC vectors per padded cell for the most footprint rows any output
  // row has.
  float* kept;
  std::size_t kept_slot;
  float* out;      // h * w * NC, every element written
  // For the pass over a ring of input rows (DpidKernels::banded): input row
  // i is ring row i & ring_mask at origin (a mask of all ones where the ring
  // holds every row), row_stride floats apart, and the
  // pass copies it there from feed_source + i * feed_row_floats (row-major
  // memory of the caller's) before the first step that reads it.
  std::uint64_t ring_mask;
  const float* feed_source;
  std::size_t feed_row_floats;
};

enum class PixelKind : int {
  grey = 0,         // one channel
  rgb_interleaved,  // channels 0, 1, 2 at stride 1
  rgb_strided,      // channels 0, 1, 2 at any stride
};

struct DpidKernels {
  std::size_t lanes;  // output columns per group
  void (*downscale[3])(const DpidJob& job);  // by PixelKind
  // The pass for l != 0 over a ring of input rows, for one channel and for
  // three interleaved (unit channel stride), with the bits of downscale.
  void (*banded[2])(const DpidJob& job);
  // The weighted pass's batched power, which the body calls directly; the
  // table carries it for the native tests and tools that check it alone.
  PowBatch pow;
};

}  // namespace vorelkan::dpid
