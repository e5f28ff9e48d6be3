// The bicubic resize written the obvious way, for the native tests to hold
// every kernel set against: two full passes over dense row-major arrays,
// each output element one sum over its taps in order, started at +0.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/image.hpp"
#include "cubic/contributions.hpp"

namespace harness {

struct Dense {
  std::uint64_t rows, cols, chans;
  std::vector<float> data;
  float& at(std::uint64_t r, std::uint64_t c, std::uint64_t k) {
    return data[(r * cols + c) * chans + k];
  }
};

// One pass along axis 0 (rows) or 1 (columns).
inline Dense scalar_pass(Dense& src, const vorelkan::cubic::AxisContributions& table, int axis) {
  Dense out{axis == 0 ? table.output_length() : src.rows, axis == 1 ? table.output_length() : src.cols,
            src.chans, {}};
  out.data.assign(out.rows * out.cols * out.chans, 0.0f);
  for (std::uint64_t r = 0; r < out.rows; ++r) {
    for (std::uint64_t c = 0; c < out.cols; ++c) {
      for (std::uint64_t k = 0; k < out.chans; ++k) {
        const std::uint64_t i = axis == 0 ? r : c;
        float acc = 0.0f;
        for (std::uint64_t t = 0; t < table.taps(); ++t) {
          const std::uint64_t s = table.indices(i, t);
          const float sample = axis == 0 ? src.at(s, c, k) : src.at(r, s, k);
          acc = acc + table.weights(i, t) * sample;
        }
        out.at(r, c, k) = acc;
      }
    }
  }
  return out;
}

// Both passes, the axis with the smaller scale first (columns on a tie).
inline Dense scalar_resize(Dense src, std::uint64_t h, std::uint64_t w) {
  const float scale_h = static_cast<float>(h) / static_cast<float>(src.rows);
  const float scale_w = static_cast<float>(w) / static_cast<float>(src.cols);
  const vorelkan::cubic::AxisContributions row_table = vorelkan::cubic::compute_contributions(src.rows, h, scale_h);
  const vorelkan::cubic::AxisContributions col_table = vorelkan::cubic::compute_contributions(src.cols, w, scale_w);
  if (scale_w > scale_h) {
    Dense middle = scalar_pass(src, row_table, 0);
    return scalar_pass(middle, col_table, 1);
  }
  Dense middle = scalar_pass(src, col_table, 1);
  return scalar_pass(middle, row_table, 0);
}

// The image as the entry takes it.  Dense: row-major in pages of its own,
// as a large intake is, so that the entry may write over it.  Strided: a
// padded layout with reversed rows (the row pass then takes its strided
// loop and the strips their general gather).
inline vorelkan::Image make_image(const Dense& dense, bool strided) {
  vorelkan::Image image;
  image.extents = {dense.rows, dense.cols, dense.chans};
  if (!strided) {
    image.buffer = vorelkan::FloatBuffer::own_pages(dense.data.size());
    std::memcpy(image.buffer.data(), dense.data.data(), dense.data.size() * sizeof(float));
    image.strides = {static_cast<std::int64_t>(dense.cols * dense.chans),
                     static_cast<std::int64_t>(dense.chans), 1};
    return image;
  }
  const std::int64_t chan_stride = 1, col_stride = static_cast<std::int64_t>(dense.chans) + 1;
  const std::int64_t row_stride = -(col_stride * static_cast<std::int64_t>(dense.cols) + 3);
  const std::size_t size = static_cast<std::size_t>(-row_stride) * dense.rows;
  image.buffer = vorelkan::FloatBuffer::zeros(size);
  image.strides = {row_stride, col_stride, chan_stride};
  image.origin = -row_stride * static_cast<std::int64_t>(dense.rows - 1);
  for (std::uint64_t r = 0; r < dense.rows; ++r)
    for (std::uint64_t c = 0; c < dense.cols; ++c)
      for (std::uint64_t k = 0; k < dense.chans; ++k)
        image.buffer.data()[image.origin + static_cast<std::int64_t>(r) * row_stride +
                            static_cast<std::int64_t>(c) * col_stride + static_cast<std::int64_t>(k)] =
            dense.data[(r * dense.cols + c) * dense.chans + k];
  return image;
}

}  // namespace harness
