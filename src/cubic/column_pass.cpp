#include "cubic/passes.hpp"

#include <algorithm>
#include <cstring>

namespace vorelkan::cubic {
namespace {

using std::size_t;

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


// Outputs per step of the column pass: a step's results are written out at
// once, so that they are still in the first cache level when the scatter
// reads them.
constexpr size_t kColumnStep = 64;

// Strip columns filled at a time, at least (where the steps read that
// far).  A fill of only the columns that each step reads ran slower: each
// fill call restarts the source rows' streams, and the first and last
// columns of every call take the slower edge path.  A whole strip at once
// (1024 columns or fewer: 96 KiB at 24 lanes) stays in the second cache
// level until the steps have read it; wider rows go 1024 columns at a time.
constexpr size_t kFillColumns = 1024;

}  // namespace

std::size_t strip_rows(std::size_t chans) {
  if (chans == 3) return kStripRowsColour;
  if (chans == 1) return kStripRowsGrey;
  if (chans >= 16) return 1;
  return 16 / chans;
}

ColumnPass::ColumnPass(const SourceView& src, const AxisContributions& table,
                       const CubicKernels& kernels, bool streaming)
    : kernels_(kernels),
      src_(src),
      table_(table),
      block_(strip_rows(src.chans)),
      lanes_(block_ * src.chans),
      dense_(row_is_dense(src)) {
  plan_direct();
  if (!direct_ && streaming) plan_pixels();
  if (direct_ || pixels_) return;  // no strips
  strip_ = Table<float>::uninitialized(src.cols, lanes_);
  // A row on either side of the step's results, for the scatter's loads
  // beside them; zeroed so that nothing uninitialised is ever read.
  result_ = Table<float>::uninitialized(kColumnStep + 2, lanes_);
  std::fill(result_.row(0), result_.row(1), 0.0f);
  std::fill(result_.row(kColumnStep + 1), result_.row(kColumnStep + 1) + lanes_, 0.0f);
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

void ColumnPass::run(const float* const* row, size_t count, float* const* out) {
  if (direct_) {
    kernels_.columns_direct(row, count, plan_, out);
    return;
  }
  if (pixels_) {
    kernels_.columns_pixels3(row, count, pixel_plan_, out);
    return;
  }
  const size_t chans = src_.chans;
  const size_t cols = src_.cols;
  const size_t outputs = table_.output_length();
  const size_t taps = table_.taps();
  // Lanes of a short strip are computed and dropped; keep them finite and
  // normal so they cost no more than the others.
  if (count < block_) std::fill(strip_.data(), strip_.data() + cols * lanes_, 0.0f);

  float* const results = result_.row(1);
  const float* at[kMaxStripRows];
  float* to[kMaxStripRows];
  size_t filled = 0;
  for (size_t i0 = 0; i0 < outputs; i0 += kColumnStep) {
    const size_t step = std::min(kColumnStep, outputs - i0);
    const size_t need = needed_[i0 + step - 1];
    if (need > filled) {
      const size_t upto = std::min(needed_.back(), std::max(need, filled + kFillColumns));
      for (size_t b = 0; b < count; ++b) {
        at[b] = row[b] + static_cast<std::int64_t>(filled) * src_.col_stride;
      }
      gather(at, count, upto - filled, strip_.data() + filled * lanes_);
      filled = upto;
    }

    const float* weights = table_.weights.row(i0);
    const std::uint64_t* indices = table_.indices.row(i0);
    if (lanes_ == 16) {
      kernels_.columns16(strip_.data(), weights, indices, step, taps, results);
    } else if (lanes_ == 24) {
      kernels_.columns24(strip_.data(), weights, indices, step, taps, results);
    } else {
      columns_dynamic(strip_.data(), weights, indices, step, taps, lanes_, results);
    }

    for (size_t b = 0; b < count; ++b) to[b] = out[b] + i0 * chans;
    if (chans == 1) {
      kernels_.scatter1(results, count, step, lanes_, to);
    } else if (chans == 3) {
      kernels_.scatter3(results, count, step, lanes_, to);
    } else {
      scatter_any(results, count, step, chans, lanes_, to);
    }
  }
}

void ColumnPass::run_range(const float* const* row, size_t count, size_t x0, size_t x1,
                           float* const* out) {
  const size_t taps = pixel_plan_.taps;
  PixelColumns part = pixel_plan_;
  part.outputs = x1 - x0;
  part.weights += x0 * taps;
  part.indices += x0 * taps;
  part.exact += x0;
  float* to[kMaxStripRows];
  for (size_t b = 0; b < count; ++b) to[b] = out[b] + src_.chans * x0;
  kernels_.columns_pixels3(row, count, part, to);
}

// Strip columns [0, cols) from the rows `row`, which point at the first
// of those columns.
void ColumnPass::gather(const float* const* row, size_t count, size_t cols, float* strip) {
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
void ColumnPass::plan_direct() {
  const size_t outputs = table_.output_length();
  const size_t taps = table_.taps();
  const size_t chans = src_.chans;
  if (kernels_.columns_direct == nullptr || !dense_ || (chans != 1 && chans != 3) || taps == 0) {
    return;
  }
  const size_t most = chans == 3 ? 5 : 16;  // pixels per block
  // Each output pixel's first tap, and whether its taps are consecutive
  // source pixels, found once for all the blocks that might hold it.
  std::vector<std::uint64_t> base(outputs);
  std::vector<char> consecutive(outputs);
  for (size_t x = 0; x < outputs; ++x) {
    const std::uint64_t* idx = table_.indices.row(x);
    base[x] = idx[0];
    bool run = true;
    for (size_t t = 1; t < taps && run; ++t) run = idx[t] == idx[0] + t;
    consecutive[x] = run;
  }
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
  const std::uint64_t row_floats = chans * src_.cols;
  size_t x = 0;
  while (x < outputs) {
    // The pixels from x that may share a block: consecutive taps, the
    // first tap at or after x's and within 48 floats of it ...
    const std::uint64_t first = base[x];
    size_t pixels = 0;
    std::uint64_t reach[16] = {};  // floats that the first p + 1 pixels read at tap 0
    std::uint64_t widest = 0;
    while (pixels < most && x + pixels < outputs && consecutive[x + pixels] &&
           base[x + pixels] >= first && chans * (base[x + pixels] - first) + chans <= 48) {
      widest = std::max<std::uint64_t>(widest, chans * (base[x + pixels] - first) + chans);
      reach[pixels++] = widest;
    }
    // ... as many as keep the window inside the row at the last tap, the
    // window being 32 floats where they reach no further, else 48.
    while (pixels >= 2) {
      const std::uint64_t window = reach[pixels - 1] > 32 ? 48 : 32;
      if (chans * (first + taps - 1) + window <= row_floats) break;
      --pixels;
    }
    if (pixels < 2) {
      single_x_.push_back(x++);
      continue;
    }
    block_x_.push_back(x);
    block_base_.push_back(first);
    const size_t used = pixels * chans;  // lanes
    block_used_.push_back(static_cast<std::uint16_t>((1u << used) - 1));
    std::uint16_t far = 0;
    for (size_t lane = 0; lane < 16; ++lane) {
      const std::int32_t at =
          lane < used ? static_cast<std::int32_t>(chans * (base[x + lane_pixel[lane]] - first) +
                                                  lane_chan[lane])
                      : 0;
      block_index_.push_back(at);
      if (at >= 32) far = static_cast<std::uint16_t>(far | (1u << lane));
    }
    block_far_.push_back(far);
    const float* lane_weights[16];
    for (size_t lane = 0; lane < used; ++lane) lane_weights[lane] = table_.weights.row(x + lane_pixel[lane]);
    const size_t at = block_weights_.size();
    block_weights_.resize(at + 16 * taps);
    float* weights = block_weights_.data() + at;
    for (size_t t = 0; t < taps; ++t) {
      for (size_t lane = 0; lane < 16; ++lane) {
        weights[16 * t + lane] = lane < used ? lane_weights[lane][t] : 0.0f;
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

// Lays out the PixelColumns plan where the kernels have one, the source
// rows are dense, of three channels, and the pass reduces them (enlarging,
// the outputs' sums outweigh reading the source, and the strips' wider
// loads win): which output pixels read the row's last source pixel.
void ColumnPass::plan_pixels() {
  const size_t outputs = table_.output_length();
  const size_t taps = table_.taps();
  if (kernels_.columns_pixels3 == nullptr || !dense_ || src_.chans != 3 || taps == 0 ||
      outputs >= src_.cols) {
    return;
  }
  exact_.assign(outputs, 0);
  const std::uint64_t last = src_.cols - 1;
  for (size_t x = 0; x < outputs; ++x) {
    const std::uint64_t* idx = table_.indices.row(x);
    for (size_t t = 0; t < taps; ++t) exact_[x] = static_cast<std::uint8_t>(exact_[x] | (idx[t] == last));
  }
  pixels_ = true;
  pixel_plan_ = PixelColumns{taps, outputs, table_.weights.row(0), table_.indices.row(0), exact_.data()};
}

}  // namespace vorelkan::cubic
