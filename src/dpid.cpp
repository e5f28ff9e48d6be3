// Detail-preserving downscaling.
//
// Every output pixel is a weighted mean of the input pixels under its
// footprint.  A pixel's weight is its fractional coverage times
// powf(distance from the guidance value, l); the guidance value is a 3x3
// binomial blend of the footprint means of the pixel and its neighbours.
//
// This file works out the footprints once per axis, lays out the column
// groups for the vector width of the chosen kernels, and runs the pass of
// dpid_rows_impl.hpp, which holds the arithmetic and the rules that keep its
// bits the same on every machine and every instruction set.
#include "dpid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cpu_features.hpp"
#include "dpid_pow.hpp"
#include "dpid_rows.hpp"
#include "failure.hpp"

namespace vorelkan {
namespace {

using dpid_detail::AxisView;
using dpid_detail::DpidJob;
using dpid_detail::DpidKernels;
using dpid_detail::GroupView;
using dpid_detail::PixelKind;

using dpid_detail::kGuidanceKernel;
using dpid_detail::kMeanFloor;

// float -> uint64 with explicit saturation: a plain cast is undefined for
// negative, NaN and out-of-range values.
std::uint64_t saturating_u64(float value) {
  if (!(value > 0.0f)) return 0;  // negative, zero, NaN
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

float max_f(float a, float b) { return a < b ? b : a; }
float min_f(float a, float b) { return b < a ? b : a; }

// Footprints of every output index along one axis, with the coverage factors
// of each input cell under them.  They depend only on (count, step, length),
// so they are built once per call.  Laid out as AxisView describes.
struct AxisTable {
  std::vector<std::uint64_t> first;
  std::vector<std::size_t> begin;
  std::vector<float> start_factor;
  std::vector<float> end_factor;
  // start_factor * end_factor: the column part of a pixel's coverage, which
  // is always formed first.
  std::vector<float> factor_product;
  std::uint64_t length = 0;  // input cells along the axis

  AxisView view() const {
    return {first.data(), begin.data(), start_factor.data(), end_factor.data(),
            factor_product.data()};
  }
};

AxisTable make_axis_table(std::uint64_t count, float step, std::uint64_t length) {
  AxisTable table;
  table.length = length;
  table.first.resize(count);
  table.begin.resize(count + 1);
  const float length_f = static_cast<float>(length);
  for (std::uint64_t n = 0; n < count; ++n) {
    const float p0 = static_cast<float>(n) * step;
    const float p1 = step + p0;
    const std::uint64_t first = saturating_u64(std::floor(p0));
    const std::uint64_t end = saturating_u64(min_f(std::ceil(p1), length_f));
    table.first[n] = first;
    table.begin[n] = table.start_factor.size();
    for (std::uint64_t k = first; k < end; ++k) {
      const float start = min_f(1.0f - max_f(p0 - static_cast<float>(k), 0.0f), 1.0f);
      const float stop = min_f(1.0f - max_f(static_cast<float>(k + 1) - p1, 0.0f), 1.0f);
      table.start_factor.push_back(start);
      table.end_factor.push_back(stop);
      table.factor_product.push_back(start * stop);
    }
  }
  table.begin[count] = table.start_factor.size();
  return table;
}

// The column footprints in groups of `lanes` neighbouring output columns,
// laid out as GroupView describes.
struct ColumnGroups {
  std::vector<std::size_t> begin;
  std::vector<float> factor;
  std::vector<std::int32_t> keep;
  std::vector<std::int64_t> offset;
  std::vector<char> has_next;
  std::vector<std::int64_t> lane_step;

  GroupView view() const {
    return {begin.size() - 1, begin.data(), factor.data(), keep.data(), offset.data(),
            has_next.data(), lane_step.data()};
  }
};

ColumnGroups make_column_groups(const AxisTable& cols, std::size_t w, std::int64_t col_stride,
                                std::size_t lanes) {
  ColumnGroups groups;
  const std::size_t count = (w + lanes - 1) / lanes;
  groups.begin.resize(count + 1);
  groups.has_next.resize(count);
  groups.lane_step.resize(count);
  const std::uint64_t in_cols = cols.first.empty() ? 0 : cols.length;
  std::vector<std::size_t> cells(lanes);
  for (std::size_t g = 0; g < count; ++g) {
    groups.begin[g] = groups.factor.size() / lanes;
    bool has_next = in_cols >= 2;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < lanes; ++k) {
      const std::size_t x = lanes * g + k;
      cells[k] = x < w ? cols.begin[x + 1] - cols.begin[x] : 0;
      if (cells[k] > longest) longest = cells[k];
    }
    for (std::size_t t = 0; t < longest; ++t) {
      for (std::size_t k = 0; k < lanes; ++k) {
        float factor = 0.0f;
        std::int32_t keep = 0;
        std::int64_t offset = 0;
        if (t < cells[k]) {
          const std::size_t x = lanes * g + k;
          factor = cols.factor_product[cols.begin[x] + t];
          keep = -1;
          offset = static_cast<std::int64_t>(cols.first[x] + t) * col_stride;
          if (cols.first[x] + t + 1 >= in_cols) has_next = false;
        }
        groups.factor.push_back(factor);
        groups.keep.push_back(keep);
        groups.offset.push_back(offset);
      }
    }
    groups.has_next[g] = has_next;
    // Regular lanes: every lane as long as the longest, and one step
    // between neighbouring lanes' offsets in every padded cell.
    const std::size_t first_cell = groups.begin[g] * lanes;
    const std::int64_t step =
        lanes > 1 && longest > 0 ? groups.offset[first_cell + 1] - groups.offset[first_cell] : 0;
    bool regular = step != 0;
    for (std::size_t k = 0; k < lanes && regular; ++k) regular = cells[k] == longest;
    for (std::size_t t = 0; t < longest && regular; ++t) {
      for (std::size_t k = 1; k < lanes && regular; ++k) {
        const std::size_t at = first_cell + t * lanes + k;
        regular = groups.offset[at] - groups.offset[at - 1] == step;
      }
    }
    groups.lane_step[g] = regular ? step : 0;
  }
  groups.begin[count] = groups.factor.size() / lanes;
  return groups;
}

// Floats per slot of kept cell values, at most: 1 MiB, so that the two
// slots stay near the core.  That covers every output row whose footprints
// span fewer than some 20 rows of a 4K-wide colour image.
constexpr std::size_t kKeptSlotLimit = std::size_t{1} << 18;

// Whether the result may be written over the input as the pass goes, given
// that the input is row-major from its buffer's start and at least as large
// as the result: the weighted pass reads only what the mean pass kept (or there is
// no weighted pass), and no output row reaches the input rows that are read
// after it.  Output row y is written at step y, after which the mean pass
// reads only the footprints of rows y + 2 and on.
bool may_overwrite_input(const AxisTable& rows, const ColumnGroups& groups, std::size_t lanes,
                         bool by_area, bool keep, std::size_t most_row_cells, std::uint64_t h,
                         std::uint64_t w, std::size_t nc, std::int64_t in_row_floats) {
  if (in_row_floats <= 0) return false;
  if (!by_area) {
    if (!keep) return false;
    // Groups too large for one batch of powers read the input themselves.
    for (std::size_t g = 0; g + 1 < groups.begin.size(); ++g) {
      const std::size_t cells = most_row_cells * (groups.begin[g + 1] - groups.begin[g]);
      if (cells > dpid_detail::kPowBatch / lanes) return false;
    }
  }
  const auto row_floats = static_cast<std::uint64_t>(in_row_floats);
  for (std::uint64_t y = 0; y + 2 < h; ++y) {
    if ((y + 1) * w * nc > rows.first[y + 2] * row_floats) return false;
  }
  return true;
}

// Sets up one call's pass and runs it, into a fresh buffer of `count` (=
// h * w * NC) floats or, where may_overwrite_input allows, into `reusable`,
// the input's own buffer; every element is written.  h and w are non-zero.
template <int NC>
FloatBuffer downscale(const float* origin, const std::int64_t strides[3], PixelKind kind,
                      std::uint64_t in_rows, std::uint64_t in_cols, std::uint64_t h,
                      std::uint64_t w, float l, SimdLevel level, std::size_t count,
                      FloatBuffer* reusable) {
  // A result larger than the input gets its own buffer at once, before the
  // tables, whose size follows the result's: a request too large for memory
  // fails on its own allocation.
  const bool may_reuse =
      reusable != nullptr && reusable->has_own_pages() && count <= reusable->size();
  FloatBuffer out;
  if (!may_reuse) out = FloatBuffer::uninitialized(count);
  const DpidKernels& kernels = dpid_detail::dpid_kernels_for(level);
  const float sy = static_cast<float>(in_rows) / static_cast<float>(h);
  const float sx = static_cast<float>(in_cols) / static_cast<float>(w);
  const AxisTable rows = make_axis_table(h, sy, in_rows);
  const AxisTable cols = make_axis_table(w, sx, in_cols);
  const ColumnGroups groups = make_column_groups(cols, w, strides[1], kernels.lanes);

  float kernel_sum = 0.0f;
  for (const auto& kernel_row : kGuidanceKernel) {
    for (float k : kernel_row) kernel_sum = kernel_sum + k;
  }

  // l = -0 compares equal to 0 as well; NaN does not.
  const bool by_area = l == 0.0f;
  const std::size_t row_len = static_cast<std::size_t>(w) * NC;
  std::vector<float> means(3 * row_len);
  std::vector<float> sums(by_area ? 3 * static_cast<std::size_t>(w) * (NC + 1) : 0);
  std::vector<float> guide(row_len);
  // Buffers that the kernels address as vectors: FloatBuffer aligns to at
  // least 64 bytes.  Each is written before it is read.
  FloatBuffer scratch =
      FloatBuffer::uninitialized(by_area ? 0 : dpid_detail::kPowBatch * (1 + NC));
  std::size_t most_row_cells = 0;
  for (std::size_t y = 0; y < h; ++y) {
    most_row_cells = std::max(most_row_cells, rows.begin[y + 1] - rows.begin[y]);
  }
  const std::size_t kept_slot = most_row_cells * (groups.begin.back()) * kernels.lanes * NC;
  const bool keep = !by_area && kept_slot <= kKeptSlotLimit;
  FloatBuffer kept = FloatBuffer::uninitialized(keep ? 2 * kept_slot : 0);

  // Writing over the input spares the first touch of a fresh buffer's pages.
  if (may_reuse) {
    if (may_overwrite_input(rows, groups, kernels.lanes, by_area, keep, most_row_cells, h, w, NC,
                            strides[0])) {
      out = std::move(*reusable);
    } else {
      out = FloatBuffer::uninitialized(count);
    }
  }

  DpidJob job;
  job.origin = origin;
  job.row_stride = strides[0];
  job.col_stride = strides[1];
  job.chan_stride = strides[2];
  job.h = h;
  job.w = w;
  job.l = l;
  job.by_area = by_area;
  job.recip_kernel_sum = 1.0f / max_f(kernel_sum, kMeanFloor);
  job.rows = rows.view();
  job.cols = cols.view();
  job.groups = groups.view();
  job.pow = dpid_detail::pow_batch_for(level);
  job.form = dpid_detail::pow_form(l);
  job.means = means.data();
  job.sums = sums.data();
  job.guide = guide.data();
  job.scratch = scratch.data();
  job.kept = keep ? kept.data() : nullptr;
  job.kept_slot = kept_slot;
  job.out = out.data();
  kernels.downscale[static_cast<int>(kind)](job);
  out.shrink_to(count);
  return out;
}

// Both variants: the result of a 2-D image has one channel, of a 3-D image
// three.  `reusable` as for downscale.
template <std::size_t Rank>
FixedImage<Rank> run_variant(const FixedImage<Rank>& image, std::uint64_t h, std::uint64_t w,
                             float l, SimdLevel level, FloatBuffer* reusable) {
  std::array<std::uint64_t, Rank> extents{};
  extents[0] = h;
  extents[1] = w;
  if constexpr (Rank == 3) extents[2] = 3;
  if (h == 0 || w == 0) return FixedImage<Rank>::uninitialized(extents);
  // The size limits come before any other failure or work.
  const std::size_t count = checked_element_count(extents.data(), Rank, sizeof(float));
  std::int64_t strides[3] = {image.strides[0], image.strides[1], 1};
  PixelKind kind = PixelKind::grey;
  if constexpr (Rank == 3) {
    const std::uint64_t channels = image.extents[2];
    // With rows and columns present the very first footprint is non-empty,
    // so a missing channel would be read at once.
    if (channels < 3 && image.rows() > 0 && image.cols() > 0) {
      VORELKAN_FAIL(std::string(kIndexOutOfBounds) + ": channel " + std::to_string(channels) +
                    " of an image with " + std::to_string(channels) +
                    (channels == 1 ? " channel" : " channels"));
    }
    strides[2] = image.strides[2];
    kind = image.strides[2] == 1 ? PixelKind::rgb_interleaved : PixelKind::rgb_strided;
  }
  if (!image.is_row_major()) reusable = nullptr;
  FixedImage<Rank> result;
  result.buffer = downscale<Rank == 3 ? 3 : 1>(image.origin_ptr(), strides, kind, image.rows(),
                                               image.cols(), h, w, l, level, count, reusable);
  result.extents = extents;
  result.strides = row_major_strides(extents);
  return result;
}

}  // namespace

namespace dpid_detail {

const DpidKernels& dpid_kernels_for(SimdLevel level) noexcept {
#ifdef VORELKAN_X86_PATHS
  if (level == SimdLevel::avx512) return avx512::dpid_kernels();
  if (level == SimdLevel::avx2) return avx2::dpid_kernels();
#else
  (void)level;
#endif
  return baseline::dpid_kernels();
}

}  // namespace dpid_detail

Image2 dpid_2d(const Image2& image, std::uint64_t h, std::uint64_t w, float l, SimdLevel level) {
  return run_variant(image, h, w, l, level, nullptr);
}

Image3 dpid_3d(const Image3& image, std::uint64_t h, std::uint64_t w, float l, SimdLevel level) {
  return run_variant(image, h, w, l, level, nullptr);
}

Image2 dpid_2d(const Image2& image, std::uint64_t h, std::uint64_t w, float l) {
  return dpid_2d(image, h, w, l, best_simd_level());
}

Image3 dpid_3d(const Image3& image, std::uint64_t h, std::uint64_t w, float l) {
  return dpid_3d(image, h, w, l, best_simd_level());
}

// The entry owns its input, so the result may take over the input's buffer
// (run_variant decides); the input image is released either way.
Image dpid_downscale(Image image, std::uint64_t h, std::uint64_t w, float l) {
  const SimdLevel level = best_simd_level();
  if (image.rank() == 2) {
    std::optional<Image2> input = image_to_2d(std::move(image));
    Image2 result = run_variant(*input, h, w, l, level, &input->buffer);
    input.reset();
    return image_to_dynamic(std::move(result));
  }
  std::optional<Image3> input = image_to_3d(std::move(image));
  if (!input) VORELKAN_FAIL(kIncompatibleShapes);
  Image3 result = run_variant(*input, h, w, l, level, &input->buffer);
  input.reset();
  return image_to_dynamic(std::move(result));
}

}  // namespace vorelkan
