// Detail-preserving downscaling.
//
// Every output pixel is a weighted mean of the input pixels under its
// footprint.  A pixel's weight is its fractional coverage times
// powf(distance from the guidance value, l); the guidance value is a 3x3
// binomial blend of the footprint means of the pixel and its neighbours.
//
// This file sets up one call: the footprints (footprints.cpp), the work
// buffers, whether the result may be written over the input (schedule.cpp),
// and then runs the pass of the chosen kernel set (pass_body.hpp), which
// holds the arithmetic and the rules that keep its bits the same on every
// machine and every kernel set.
#include "dpid/dpid.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/entry.hpp"
#include "core/failure.hpp"
#include "core/float_environment.hpp"
#include "dpid/footprints.hpp"
#include "dpid/job.hpp"
#include "dpid/schedule.hpp"

namespace vorelkan::dpid {
namespace {

// The memory policy as a whole: docs/development.md, "Memory".
// Floats per slot of kept cell values, at most: 1 MiB, so that the two
// slots stay near the core.  That covers every output row whose footprints
// span fewer than some 20 rows of a 4K-wide colour image.
constexpr std::size_t kKeptSlotLimit = std::size_t{1} << 18;

// Results at least this large are written past the caches where a pass can:
// they would not stay there until the caller reads them, and a store that
// bypasses the caches spares reading each line of the result first.
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

// The fields of one call's job that say which pass serves it, with those
// of the whole-cell pass for l = +-0, which needs no other (origin, out and
// scratch are left to the caller).
template <int NC>
DpidJob job_for(const std::int64_t strides[3], const AxisTable& rows, const AxisTable& cols,
                std::uint64_t h, std::uint64_t w, float l) {
  DpidJob job{};
  job.row_stride = strides[0];
  job.col_stride = strides[1];
  job.chan_stride = strides[2];
  job.h = h;
  job.w = w;
  job.l = l;
  // l = -0 compares equal to 0 as well; NaN does not.
  job.by_area = l == 0.0f;
  job.positive_coverage = no_empty_footprint(rows) && no_empty_footprint(cols);
  job.whole_rows = whole_cells(rows);
  job.whole_cols = whole_cells(cols);
  const std::size_t cells = job.whole_rows * job.whole_cols;
  // Below 2^24 cells the count is exact in float, as the sum of the ones.
  if (cells != 0 && cells < (std::size_t{1} << 24)) {
    job.whole_sum = static_cast<float>(cells);
    job.whole_scale = (cells & (cells - 1)) == 0 ? 1.0f / job.whole_sum : 0.0f;
  } else {
    job.whole_rows = job.whole_cols = 0;
  }
  // The whole-cell pass reads each pixel's channels from one row of floats.
  const bool packed = NC == 1 ? strides[1] == 1 : strides[2] == 1 && strides[1] >= 3;
  job.whole_area = job.by_area && job.whole_cols != 0 && packed &&
                   job.whole_cols * static_cast<std::uint64_t>(strides[1]) <= kWholeWidest;
  job.whole_stream = job.whole_area && h * w * NC * sizeof(float) >= kStreamBytes;
  return job;
}

// The sum of the guidance kernel's weights, as the pass divides by it.
float guidance_kernel_sum() {
  float kernel_sum = 0.0f;
  for (const auto& kernel_row : kGuidanceKernel) {
    for (float k : kernel_row) kernel_sum = kernel_sum + k;
  }
  return kernel_sum;
}

// The fields of the pass that read the footprint tables, which must outlive
// the job.
void point_at_tables(DpidJob& job, const AxisTable& rows, const AxisTable& cols,
                     const ColumnGroups& groups) {
  job.recip_kernel_sum = 1.0f / std::max(guidance_kernel_sum(), kMeanFloor);
  job.rows = rows.view();
  job.cols = cols.view();
  job.groups = groups.view();
  job.form = pow_form(job.l);
}

// The work buffers of every pass but the whole-cell one, each written
// before it is read.
struct PassBuffers {
  PassBuffers(const AxisTable& rows, const ColumnGroups& groups, std::uint64_t h, std::uint64_t w,
              std::size_t nc, bool by_area, std::size_t lanes) {
    const std::size_t row_len = static_cast<std::size_t>(w) * nc;
    means.resize(3 * row_len);
    sums.resize(by_area ? 3 * static_cast<std::size_t>(w) * (nc + 1) : 0);
    guide.resize(row_len);
    // Buffers that the kernels address as vectors: every Buffer is at least
    // 64-byte aligned.
    scratch = FloatBuffer::uninitialized(by_area ? 0 : kPowBatch * (1 + nc));
    for (std::size_t y = 0; y < h; ++y) {
      most_row_cells = std::max(most_row_cells, rows.begin[y + 1] - rows.begin[y]);
    }
    kept_slot = most_row_cells * groups.begin.back() * lanes * nc;
    keep = !by_area && kept_slot <= kKeptSlotLimit;
    kept = FloatBuffer::uninitialized(keep ? 2 * kept_slot : 0);
  }

  void point(DpidJob& job) {
    job.means = means.data();
    job.sums = sums.data();
    job.guide = guide.data();
    job.scratch = scratch.data();
    job.kept = keep ? kept.data() : nullptr;
    job.kept_slot = kept_slot;
  }

  std::vector<float> means;
  std::vector<float> sums;
  std::vector<float> guide;
  FloatBuffer scratch;
  std::size_t most_row_cells = 0;
  std::size_t kept_slot = 0;
  bool keep = false;
  FloatBuffer kept;
};

// Sets up one call's pass and runs it into `result`, which may take over
// `input`, the input's own buffer, where the schedule allows it (`input` is
// null where the input is not row-major from its buffer's start); every
// element is written.  h and w are non-zero.
template <int NC>
void downscale(const float* origin, const std::int64_t strides[3], PixelKind kind,
               std::uint64_t in_rows, std::uint64_t in_cols, std::uint64_t h, std::uint64_t w,
               float l, const DpidKernels& kernels, ResultBuffer& result, FloatBuffer* input) {
  const float sy = static_cast<float>(in_rows) / static_cast<float>(h);
  const float sx = static_cast<float>(in_cols) / static_cast<float>(w);
  const AxisTable rows = make_axis_table(h, sy, in_rows);
  const AxisTable cols = make_axis_table(w, sx, in_cols);
  DpidJob job = job_for<NC>(strides, rows, cols, h, w, l);
  job.origin = origin;
  const bool by_area = job.by_area;
  if (job.whole_area) {
    FloatBuffer scratch = FloatBuffer::uninitialized(kWholeScratch);
    const bool write_over_input =
        result.deferred() && input != nullptr &&
        whole_area_may_overwrite_input(job.whole_rows, w, NC, strides[0]);
    job.scratch = scratch.data();
    job.out = result.settle(input, write_over_input);
    kernels.downscale[static_cast<int>(kind)](job);
    return;
  }

  const ColumnGroups groups = make_column_groups(cols, w, strides[1], kernels.lanes);
  PassBuffers buffers(rows, groups, h, w, NC, by_area, kernels.lanes);

  // Writing over the input spares the first touch of a fresh buffer's pages.
  const bool write_over_input =
      result.deferred() && input != nullptr &&
      may_overwrite_input(rows, groups, kernels.lanes, by_area, buffers.keep,
                          buffers.most_row_cells, h, w, NC, strides[0]);
  point_at_tables(job, rows, cols, groups);
  buffers.point(job);
  job.out = result.settle(input, write_over_input);
  kernels.downscale[static_cast<int>(kind)](job);
}

// Both variants: the result of a 2-D image has one channel, of a 3-D image
// three.  The result may take over the image's own buffer.
template <std::size_t Rank>
FixedImage<Rank> run_variant(FixedImage<Rank>& image, std::uint64_t h, std::uint64_t w, float l,
                             const DpidKernels& kernels) {
  std::array<std::uint64_t, Rank> extents{};
  extents[0] = h;
  extents[1] = w;
  if constexpr (Rank == 3) extents[2] = 3;
  if (h == 0 || w == 0) return FixedImage<Rank>::uninitialized(extents);
  // The size limits come before any other failure or work.
  const std::size_t count = checked_element_count(extents.data(), Rank, sizeof(float));
  // No rows or no columns: every footprint is empty and every output 0.  The
  // tables would still cost time and memory in proportion to the other axis.
  if (image.rows() == 0 || image.cols() == 0) return FixedImage<Rank>::zeros(extents);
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
  ResultBuffer result(count, image.buffer);
  FloatBuffer* input = image.is_row_major() ? &image.buffer : nullptr;
  downscale<Rank == 3 ? 3 : 1>(image.origin_ptr(), strides, kind, image.rows(), image.cols(), h, w,
                               l, kernels, result, input);
  FixedImage<Rank> out;
  out.buffer = result.finish();
  out.extents = extents;
  out.strides = row_major_strides(extents);
  return out;
}

// The whole-cell pass for l = +-0 on row-major memory, read in place: every
// output float is a sum of whole cells, so the pass reads each input float
// of its footprints once and needs nothing else from the input.
class WholeAreaInPlace final : public DirectRead {
 public:
  WholeAreaInPlace(const DpidJob& job, PixelKind kind, std::vector<std::uint64_t> extents,
                   const DpidKernels& kernels)
      : job_(job), kind_(kind), extents_(std::move(extents)), kernels_(kernels) {}

  void prepare() override {
    std::size_t count = 1;
    for (std::uint64_t e : extents_) count *= static_cast<std::size_t>(e);
    result_ = FloatBuffer::prefaulted(count);
    scratch_ = FloatBuffer::uninitialized(kWholeScratch);
  }

  Image run(const float* data) override {
    const DefaultFloatEnvironment ieee_defaults;
    job_.origin = data;
    job_.out = result_.data();
    job_.scratch = scratch_.data();
    kernels_.downscale[static_cast<int>(kind_)](job_);
    return row_major_image(std::move(result_), extents_);
  }

 private:
  DpidJob job_;
  PixelKind kind_;
  std::vector<std::uint64_t> extents_;
  const DpidKernels& kernels_;
  FloatBuffer result_;
  FloatBuffer scratch_;
};

template <int NC>
std::unique_ptr<DirectRead> whole_area_in_place(const std::vector<std::uint64_t>& extents,
                                                std::uint64_t h, std::uint64_t w, float l,
                                                const DpidKernels& kernels) {
  const std::uint64_t in_rows = extents[0];
  const std::uint64_t in_cols = extents[1];
  const std::uint64_t channels = NC == 1 ? 1 : extents[2];
  const std::int64_t strides[3] = {static_cast<std::int64_t>(in_cols * channels),
                                   static_cast<std::int64_t>(channels), 1};
  const float sy = static_cast<float>(in_rows) / static_cast<float>(h);
  const float sx = static_cast<float>(in_cols) / static_cast<float>(w);
  const DpidJob job = job_for<NC>(strides, make_axis_table(h, sy, in_rows),
                                  make_axis_table(w, sx, in_cols), h, w, l);
  if (!job.whole_area) return nullptr;
  std::vector<std::uint64_t> result_extents{h, w};
  if (NC == 3) result_extents.push_back(3);
  return std::make_unique<WholeAreaInPlace>(
      job, NC == 1 ? PixelKind::grey : PixelKind::rgb_interleaved, std::move(result_extents),
      kernels);
}

// The pass for l != 0 straight from a row-major input that no lock keeps
// still while it runs: each input row the result needs is read from the
// caller's memory once, into a ring of the call's own that holds the rows
// of two neighbouring output rows' footprints, and every sum reads it from
// there while it is still in the caches.  The memory then carries the input
// once and the result once, where a copy first would carry the input three
// times.
template <int NC>
class BandedPass final : public DirectRead {
 public:
  BandedPass(std::vector<std::uint64_t> extents, std::uint64_t h, std::uint64_t w, float l,
             const DpidKernels& kernels)
      : extents_(std::move(extents)), h_(h), w_(w), kernels_(kernels) {
    const std::uint64_t in_rows = extents_[0];
    const std::uint64_t in_cols = extents_[1];
    const std::uint64_t channels = NC == 1 ? 1 : extents_[2];
    row_floats_ = static_cast<std::size_t>(in_cols * channels);
    const std::int64_t strides[3] = {static_cast<std::int64_t>(row_floats_),
                                     static_cast<std::int64_t>(channels), 1};
    rows_ = make_axis_table(h, static_cast<float>(in_rows) / static_cast<float>(h), in_rows);
    cols_ = make_axis_table(w, static_cast<float>(in_cols) / static_cast<float>(w), in_cols);
    groups_ = make_column_groups(cols_, w, strides[1], kernels.lanes);
    job_ = job_for<NC>(strides, rows_, cols_, h, w, l);
    point_at_tables(job_, rows_, cols_, groups_);
    // Each step reads from the first footprint row of its output row to the
    // last of the next one's; the ring's row count is a power of two at
    // least that long.
    std::uint64_t span = 1;
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t next = y + 1 < h ? y + 1 : y;
      const std::uint64_t end = rows_.first[next] + (rows_.begin[next + 1] - rows_.begin[next]);
      if (end > rows_.first[y]) span = std::max(span, end - rows_.first[y]);
    }
    while (ring_rows_ < span) ring_rows_ *= 2;
    ring_mask_ = ring_rows_ - 1;
    // Where that is no fewer rows than the input has, the ring holds every
    // row where it lies, so that it is never larger than the input.
    if (ring_rows_ >= in_rows) {
      ring_rows_ = in_rows;
      ring_mask_ = ~std::uint64_t{0};
    }
  }

  void prepare() override {
    buffers_ = std::make_unique<PassBuffers>(rows_, groups_, h_, w_, NC, false, kernels_.lanes);
    ring_ = FloatBuffer::uninitialized(ring_rows_ * row_floats_);
    result_ = FloatBuffer::uninitialized(static_cast<std::size_t>(h_ * w_) * NC);
  }

  Image run(const float* data) override {
    const DefaultFloatEnvironment ieee_defaults;
    DpidJob job = job_;
    buffers_->point(job);
    job.origin = ring_.data();
    job.ring_mask = ring_mask_;
    job.feed_source = data;
    job.feed_row_floats = row_floats_;
    job.out = result_.data();
    kernels_.banded[NC == 1 ? 0 : 1](job);
    buffers_.reset();
    ring_ = FloatBuffer();
    std::vector<std::uint64_t> extents{h_, w_};
    if (NC == 3) extents.push_back(3);
    return row_major_image(std::move(result_), std::move(extents));
  }

 private:
  std::vector<std::uint64_t> extents_;
  std::uint64_t h_;
  std::uint64_t w_;
  const DpidKernels& kernels_;
  std::size_t row_floats_ = 0;
  AxisTable rows_;
  AxisTable cols_;
  ColumnGroups groups_;
  DpidJob job_{};
  std::uint64_t ring_rows_ = 1;
  std::uint64_t ring_mask_ = 0;
  std::unique_ptr<PassBuffers> buffers_;
  FloatBuffer ring_;
  FloatBuffer result_;
};

}  // namespace

std::unique_ptr<DirectRead> dpid_direct_read(const std::vector<std::uint64_t>& extents,
                                             std::uint64_t h, std::uint64_t w, float l,
                                             const DpidKernels& kernels, bool whole_call) {
  // The footprint tables are made here, with the bits they have in the entry.
  const DefaultFloatEnvironment ieee_defaults;
  // Every case in which the entry would fail (a wrong rank, too few
  // channels) is left to it, as are empty inputs.  Only reductions along
  // both axes: the result is no larger than the input, so its size cannot
  // fail, every footprint is non-empty, and a ring of rows is no larger
  // than the input either.
  const std::size_t rank = extents.size();
  if ((rank != 2 && (rank != 3 || extents[2] < 3)) || h == 0 || w == 0 || h > extents[0] ||
      w > extents[1]) {
    return nullptr;
  }
  // l = -0 compares equal to 0 as well; NaN does not.
  if (l == 0.0f) {
    return rank == 2 ? whole_area_in_place<1>(extents, h, w, l, kernels)
                     : whole_area_in_place<3>(extents, h, w, l, kernels);
  }
  if (!whole_call) return nullptr;
  if (rank == 2) return std::make_unique<BandedPass<1>>(extents, h, w, l, kernels);
  return std::make_unique<BandedPass<3>>(extents, h, w, l, kernels);
}

// The rank is tested first: any rank but 2 takes the 3-D form, which fails
// for a rank other than 3.
Image dpid_downscale(Image image, std::uint64_t h, std::uint64_t w, float l,
                     const DpidKernels& kernels) {
  const DefaultFloatEnvironment ieee_defaults;
  return dispatch_rank<2, 3>(std::move(image), [&](auto rank, Image&& taken) {
    FixedImage<decltype(rank)::value> input = require_rank<decltype(rank)::value>(std::move(taken));
    return run_variant(input, h, w, l, kernels);
  });
}

}  // namespace vorelkan::dpid
