// Owned float32 images: the currency between the array intake, the two
// algorithms and the result hand-over.  Pure C++; no interpreter here.
//
// An image is a buffer holding exactly the product of its extents, a signed
// element stride per axis and the buffer position of element (0, ..., 0).
// Every consumer addresses elements through the strides, so an image copied
// in one block from a transposed or reversed array keeps that layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/array_limits.hpp"
#include "core/buffer.hpp"

namespace vorelkan {

inline constexpr std::size_t kMaxAxes = 32;

// Row-major element strides; all zero when some extent is zero.
template <std::size_t Rank>
std::array<std::int64_t, Rank> row_major_strides(const std::array<std::uint64_t, Rank>& extents) {
  std::array<std::int64_t, Rank> strides{};
  std::int64_t step = 1;
  bool empty = false;
  for (std::size_t axis = Rank; axis-- > 0;) {
    strides[axis] = step;
    step *= static_cast<std::int64_t>(extents[axis]);
    if (extents[axis] == 0) empty = true;
  }
  if (empty) strides.fill(0);
  return strides;
}

// Fixed-rank form: rows, columns[, channels], channel axis last.
template <std::size_t Rank>
struct FixedImage {
  FloatBuffer buffer;
  std::array<std::uint64_t, Rank> extents{};
  std::array<std::int64_t, Rank> strides{};
  std::int64_t origin = 0;

  // A fresh row-major image.  Checks the array limits before allocating.
  static FixedImage zeros(const std::array<std::uint64_t, Rank>& extents) {
    return make(extents, true);
  }
  static FixedImage uninitialized(const std::array<std::uint64_t, Rank>& extents) {
    return make(extents, false);
  }

  std::uint64_t rows() const noexcept { return extents[0]; }
  std::uint64_t cols() const noexcept { return extents[1]; }

  const float* origin_ptr() const noexcept { return buffer.data() + origin; }
  float* origin_ptr() noexcept { return buffer.data() + origin; }

  bool is_row_major() const noexcept {
    return origin == 0 && strides == row_major_strides(extents);
  }

 private:
  static FixedImage make(const std::array<std::uint64_t, Rank>& extents, bool zero) {
    FixedImage image;
    const std::size_t count = checked_element_count(extents.data(), Rank, sizeof(float));
    image.buffer = zero ? FloatBuffer::zeros(count) : FloatBuffer::uninitialized(count);
    image.extents = extents;
    image.strides = row_major_strides(extents);
    return image;
  }
};

// Any-axes form: what the intake copy makes and the result hand-over takes.
struct Image {
  FloatBuffer buffer;
  std::vector<std::uint64_t> extents;
  std::vector<std::int64_t> strides;
  std::int64_t origin = 0;

  std::size_t rank() const noexcept { return extents.size(); }
};

// An image of `extents` whose floats lie in `buffer` in row-major order.
inline Image row_major_image(FloatBuffer buffer, std::vector<std::uint64_t> extents) {
  Image image;
  image.buffer = std::move(buffer);
  image.strides.assign(extents.size(), 0);
  std::int64_t step = 1;
  bool empty = false;
  for (std::size_t axis = extents.size(); axis-- > 0;) {
    image.strides[axis] = step;
    step *= static_cast<std::int64_t>(extents[axis]);
    if (extents[axis] == 0) empty = true;
  }
  if (empty) image.strides.assign(extents.size(), 0);
  image.extents = std::move(extents);
  return image;
}

// Fixed-rank views of an image; converting never moves an element.  An image
// of another rank is released and nothing is returned: callers fail with the
// incompatible-shapes message.
template <std::size_t Rank>
std::optional<FixedImage<Rank>> image_to_fixed(Image&& image) {
  Image taken = std::move(image);
  if (taken.rank() != Rank) return std::nullopt;
  FixedImage<Rank> fixed;
  fixed.buffer = std::move(taken.buffer);
  for (std::size_t a = 0; a < Rank; ++a) {
    fixed.extents[a] = taken.extents[a];
    fixed.strides[a] = taken.strides[a];
  }
  fixed.origin = taken.origin;
  return fixed;
}

template <std::size_t Rank>
Image image_to_dynamic(FixedImage<Rank>&& fixed) {
  Image image;
  image.buffer = std::move(fixed.buffer);
  image.extents.assign(fixed.extents.begin(), fixed.extents.end());
  image.strides.assign(fixed.strides.begin(), fixed.strides.end());
  image.origin = fixed.origin;
  return image;
}

}  // namespace vorelkan
