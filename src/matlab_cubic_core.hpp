// Bicubic resize with the antialiased kernel of MATLAB's imresize.
//
// The resize is separable: one contribution table per axis says which input
// samples feed each output sample and with which weights, and one pass per
// axis applies it.  Every product and sum is a 32-bit float operation in a
// fixed order, so results are the same bits on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "image.hpp"

namespace vorelkan {

// Move-only row-major (rows x cols) array with the allocation policy and the
// array limits of every other array the algorithms create.
template <typename T>
class TableArray {
 public:
  TableArray() noexcept = default;
  // Contents undefined.  Checks the array limits before allocating.
  static TableArray uninitialized(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t extents[2] = {rows, cols};
    const std::size_t count = checked_element_count(extents, 2, sizeof(T));
    TableArray array;
    array.data_ = static_cast<T*>(allocate_bytes(count * sizeof(T)));
    array.rows_ = rows;
    array.cols_ = cols;
    return array;
  }

  TableArray(TableArray&& other) noexcept { swap(other); }
  TableArray& operator=(TableArray&& other) noexcept {
    TableArray(std::move(other)).swap(*this);
    return *this;
  }
  TableArray(const TableArray&) = delete;
  TableArray& operator=(const TableArray&) = delete;
  ~TableArray() { free_bytes(data_, rows_ * cols_ * sizeof(T)); }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* row(std::uint64_t r) noexcept { return data_ + r * cols_; }
  const T* row(std::uint64_t r) const noexcept { return data_ + r * cols_; }
  T& operator()(std::uint64_t r, std::uint64_t c) noexcept { return data_[r * cols_ + c]; }
  const T& operator()(std::uint64_t r, std::uint64_t c) const noexcept {
    return data_[r * cols_ + c];
  }

 private:
  void swap(TableArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(rows_, other.rows_);
    std::swap(cols_, other.cols_);
  }
  T* data_ = nullptr;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

// Contribution table of one axis: row i lists the taps of output position i.
// Both arrays have shape (output length, tap count); column t is the same
// tap slot in every row.  Every index is in [0, input length).
struct AxisContributions {
  TableArray<float> weights;
  TableArray<std::uint64_t> indices;

  std::uint64_t output_length() const noexcept { return weights.rows(); }
  std::uint64_t taps() const noexcept { return weights.cols(); }
};

// Keys' cubic convolution kernel, a = -0.5, support [-2, 2]; 0 for NaN.
float cubic_kernel(float x);

// The table for resizing an axis of `input_length` samples to
// `output_length`, `scale` being float(output_length) / float(input_length).
// Fails with the remainder-by-zero message when the input is empty and the
// output is not.
AxisContributions compute_contributions(std::uint64_t input_length, std::uint64_t output_length,
                                        float scale);

// One separable pass along axis 0 (rows) or 1 (columns): returns a new
// row-major array whose length along `axis` is the table's row count.
Image2 resize_along_axis(const Image2& source, const AxisContributions& contributions, int axis);
Image3 resize_along_axis(const Image3& source, const AxisContributions& contributions, int axis);

// Resize `image` (consumed) into the zero-filled `output` of shape (h, w) or
// (h, w, 3).  The 3-D form spreads one channel over three, resizes three
// channels each on its own and fails for any other channel count.
void cubic_resize_2d(Image2 image, Image2& output, std::uint64_t h, std::uint64_t w);
void cubic_resize_3d(Image3 image, Image3& output, std::uint64_t h, std::uint64_t w);

// Entry: takes the image by value, picks the 3-D path for three axes and the
// 2-D one otherwise, and returns the (h, w) or (h, w, 3) result.
Image cubic_resize_image(Image image, std::uint64_t h, std::uint64_t w);

}  // namespace vorelkan
