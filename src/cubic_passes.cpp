// Resampling passes.  Every output element is one sequential 32-bit sum
// over the taps of its table row: started at +0, adding the product of
// weight and sample (rounded to 32 bits first) for t = 0, 1, ... in order.
// The loops vectorise across the axis that is not being resampled, where the
// same weight serves many samples: each vector lane carries its own sum, so
// the bits do not depend on the vector width.  The build must not contract
// `acc + w * s` into a fused multiply-add (-ffp-contract=off).
#include "cubic_passes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace vorelkan::cubic_detail {
namespace {

using std::size_t;

// ---------------------------------------------------------------- rows ---

// Output samples per register block of the row pass: 8 SSE registers of
// accumulators, leaving room for the loaded samples.
constexpr size_t kRowBlock = 32;

// out[x + l] = sum over t of weights[t] * rows[t][x + l], for l < Block.
template <size_t Block>
inline void row_block(const float* const* rows, const float* weights, size_t taps, size_t x,
                      float* out) {
  float acc[Block] = {};  // +0, so that a -0 sample times weight 1 gives +0
  for (size_t t = 0; t < taps; ++t) {
    const float* sample = rows[t] + x;
    const float weight = weights[t];
    for (size_t l = 0; l < Block; ++l) acc[l] = acc[l] + weight * sample[l];
  }
  for (size_t l = 0; l < Block; ++l) out[x + l] = acc[l];
}

// One output row from source rows whose (column, channel) samples are
// contiguous: `span` floats each.
void row_contiguous(const float* const* rows, const float* weights, size_t taps, size_t span,
                    float* out) {
  size_t x = 0;
  for (; x + kRowBlock <= span; x += kRowBlock) row_block<kRowBlock>(rows, weights, taps, x, out);
  for (; x + 4 <= span; x += 4) row_block<4>(rows, weights, taps, x, out);
  for (; x < span; ++x) row_block<1>(rows, weights, taps, x, out);
}

// One output row from source rows of any column and channel strides.
void row_strided(const float* const* rows, const float* weights, size_t taps, const SourceView& src,
                 float* out) {
  for (size_t c = 0; c < src.cols; ++c) {
    for (size_t k = 0; k < src.chans; ++k) {
      const std::int64_t offset = static_cast<std::int64_t>(c) * src.col_stride +
                                  static_cast<std::int64_t>(k) * src.chan_stride;
      float acc = 0.0f;
      for (size_t t = 0; t < taps; ++t) acc = acc + weights[t] * rows[t][offset];
      out[c * src.chans + k] = acc;
    }
  }
}

bool row_is_dense(const SourceView& src) {
  const bool chans_dense = src.chans <= 1 || src.chan_stride == 1;
  const bool cols_dense =
      src.cols <= 1 || src.col_stride == static_cast<std::int64_t>(src.chans);
  return chans_dense && cols_dense;
}

// ------------------------------------------------------------- columns ---
//
// A strip of consecutive source rows is transposed so that one column holds
// all its (row, channel) samples next to each other: strip[c * lanes + b *
// chans + k] = source(r0 + b, c, k).  Each tap of an output column is then a
// contiguous load of `lanes` samples, the weight shared by all of them.

// Source rows per strip, chosen so that a strip column is 16 or 24 floats.
size_t strip_rows(size_t chans) {
  if (chans == 3) return 8;
  if (chans >= 16) return 1;
  return 16 / chans;
}

template <size_t Lanes>
void columns_fixed(const float* strip, const float* weights, const std::uint64_t* indices,
                   size_t outputs, size_t taps, float* out) {
  for (size_t i = 0; i < outputs; ++i) {
    const float* w = weights + i * taps;
    const std::uint64_t* idx = indices + i * taps;
    float acc[Lanes] = {};  // +0 start, as in the row pass
    for (size_t t = 0; t < taps; ++t) {
      const float* sample = strip + idx[t] * Lanes;
      const float weight = w[t];
      for (size_t l = 0; l < Lanes; ++l) acc[l] = acc[l] + weight * sample[l];
    }
    std::memcpy(out + i * Lanes, acc, sizeof acc);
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

}  // namespace

void resample_rows(const SourceView& src, const AxisContributions& table, float* destination) {
  const size_t outputs = table.output_length();
  const size_t span = src.cols * src.chans;
  if (outputs == 0 || span == 0) return;
  const size_t taps = table.taps();
  if (taps == 0) {
    std::fill(destination, destination + outputs * span, 0.0f);
    return;
  }
  const bool dense = row_is_dense(src);
  std::vector<const float*> rows(taps);
  for (size_t i = 0; i < outputs; ++i) {
    const float* w = table.weights.row(i);
    const std::uint64_t* idx = table.indices.row(i);
    // The table already holds the mirrored source row of every tap.
    for (size_t t = 0; t < taps; ++t) {
      rows[t] = src.origin + static_cast<std::int64_t>(idx[t]) * src.row_stride;
    }
    float* out = destination + i * span;
    if (dense) {
      row_contiguous(rows.data(), w, taps, span, out);
    } else {
      row_strided(rows.data(), w, taps, src, out);
    }
  }
}

void resample_columns(const SourceView& src, const AxisContributions& table, float* destination) {
  const size_t outputs = table.output_length();
  const size_t rows = src.rows;
  const size_t chans = src.chans;
  if (outputs == 0 || rows == 0 || chans == 0) return;
  const size_t out_span = outputs * chans;
  const size_t taps = table.taps();
  if (taps == 0) {
    std::fill(destination, destination + rows * out_span, 0.0f);
    return;
  }
  // A non-empty table implies a non-empty source axis.
  const size_t cols = src.cols;
  const size_t block = strip_rows(chans);
  const size_t lanes = block * chans;
  TableArray<float> strip = TableArray<float>::uninitialized(cols, lanes);
  TableArray<float> result = TableArray<float>::uninitialized(outputs, lanes);
  const float* weights = table.weights.data();
  const std::uint64_t* indices = table.indices.data();

  for (size_t r0 = 0; r0 < rows; r0 += block) {
    const size_t count = std::min(block, rows - r0);
    // Lanes of a short last strip are computed and dropped; keep them finite
    // and normal so they cost no more than the others.
    if (count < block) std::fill(strip.data(), strip.data() + cols * lanes, 0.0f);
    for (size_t b = 0; b < count; ++b) {
      const float* row = src.origin + static_cast<std::int64_t>(r0 + b) * src.row_stride;
      float* lane = strip.data() + b * chans;
      if (chans == 1) {
        for (size_t c = 0; c < cols; ++c) {
          lane[c * lanes] = row[static_cast<std::int64_t>(c) * src.col_stride];
        }
      } else {
        for (size_t c = 0; c < cols; ++c) {
          const float* sample = row + static_cast<std::int64_t>(c) * src.col_stride;
          for (size_t k = 0; k < chans; ++k) {
            lane[c * lanes + k] = sample[static_cast<std::int64_t>(k) * src.chan_stride];
          }
        }
      }
    }

    if (lanes == 16) {
      columns_fixed<16>(strip.data(), weights, indices, outputs, taps, result.data());
    } else if (lanes == 24) {
      columns_fixed<24>(strip.data(), weights, indices, outputs, taps, result.data());
    } else {
      columns_dynamic(strip.data(), weights, indices, outputs, taps, lanes, result.data());
    }

    for (size_t b = 0; b < count; ++b) {
      float* out = destination + (r0 + b) * out_span;
      const float* lane = result.data() + b * chans;
      for (size_t i = 0; i < outputs; ++i) {
        for (size_t k = 0; k < chans; ++k) out[i * chans + k] = lane[i * lanes + k];
      }
    }
  }
}

}  // namespace vorelkan::cubic_detail
