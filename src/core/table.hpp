// A row-major (rows x cols) array over one Buffer, for contribution tables
// and working arrays: the buffer's allocation policy, the array limits of
// every array the algorithms create.
#pragma once

#include <cstdint>

#include "core/array_limits.hpp"
#include "core/buffer.hpp"

namespace vorelkan {

template <typename T>
class Table {
 public:
  Table() noexcept = default;
  // Contents undefined.  Checks the array limits before allocating.
  static Table uninitialized(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t extents[2] = {rows, cols};
    Table table;
    table.buffer_ = Buffer<T>::uninitialized(checked_element_count(extents, 2, sizeof(T)));
    table.rows_ = rows;
    table.cols_ = cols;
    return table;
  }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  T* data() noexcept { return buffer_.data(); }
  const T* data() const noexcept { return buffer_.data(); }
  T* row(std::uint64_t r) noexcept { return data() + r * cols_; }
  const T* row(std::uint64_t r) const noexcept { return data() + r * cols_; }
  T& operator()(std::uint64_t r, std::uint64_t c) noexcept { return data()[r * cols_ + c]; }
  const T& operator()(std::uint64_t r, std::uint64_t c) const noexcept { return data()[r * cols_ + c]; }

 private:
  Buffer<T> buffer_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

}  // namespace vorelkan
