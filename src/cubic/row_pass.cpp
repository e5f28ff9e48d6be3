/*
 * Scalar path for rows whose samples are not contiguous, the test that selects it over the vector
 * kernels, and the layout of the sweeps' intermediate rows.
 */
#include "cubic/passes.hpp"

namespace vorelkan::cubic {

using std::size_t;

void row_strided(const float* const* rows, const float* weights, size_t taps, const SourceView& src,
                 float* out) {
  for (size_t c = 0; c < src.cols; ++c) {
    for (size_t k = 0; k < src.chans; ++k) {
      // Signed arithmetic lets a negative stride step backwards from the row pointer.
      const std::int64_t offset = static_cast<std::int64_t>(c) * src.col_stride +
                                  static_cast<std::int64_t>(k) * src.chan_stride;
      float acc = 0.0f;
      for (size_t t = 0; t < taps; ++t) acc = acc + weights[t] * rows[t][offset];
      out[c * src.chans + k] = acc;
    }
  }
}

bool row_is_dense(const SourceView& src) {
  // An axis of length one is never stepped along, so its stride may hold anything.
  const bool chans_dense = src.chans <= 1 || src.chan_stride == 1;
  const bool cols_dense =
      src.cols <= 1 || src.col_stride == static_cast<std::int64_t>(src.chans);
  return chans_dense && cols_dense;
}

SourceView dense_rows(const SourceView& like, std::uint64_t rows, std::uint64_t cols) {
  // The origin stays null: the sweeps pass row pointers separately and use only this shape and its
  // strides.
  SourceView view;
  view.rows = rows;
  view.cols = cols;
  view.chans = like.chans;
  view.row_stride = static_cast<std::int64_t>(cols * like.chans);
  view.col_stride = static_cast<std::int64_t>(like.chans);
  view.chan_stride = 1;
  return view;
}

}  // namespace vorelkan::cubic
