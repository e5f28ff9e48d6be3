// The copy of a strided array into an owned image: one memory copy where
// the elements fill one gap-free block in some order of the axes, else a
// gather in row-major index order.  No interpreter here: the binding layer
// describes the array's memory in a StridedView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffer.hpp"
#include "core/image.hpp"

namespace vorelkan {

// Element (i0, ..., ik) lies at data + sum of ij * byte_strides[j] bytes.
// No alignment is assumed: data may be odd and strides not multiples of 4.
struct StridedView {
  const char* data = nullptr;
  std::vector<std::uint64_t> extents;
  std::vector<std::int64_t> byte_strides;
};

// A block copy of at least this many bytes is written past the caches
// where the processor has such stores (x86): a copy this large would not
// stay in them until the computation reads it.
inline constexpr std::size_t kStreamedCopyBytes = std::size_t{16} << 20;

// Whether the view's elements fill one gap-free block of (product of
// extents) * 4 bytes, in some order of the axes.
bool is_block(const StridedView& view);

// The view's first element as a float pointer where its elements are
// row-major floats at float-aligned addresses (so that code may read them
// in place as an image), else null.
const float* row_major_floats(const StridedView& view);

// Copies into `storage` when it has exactly the view's element count (it may
// have been made ready beforehand), else into a fresh buffer.  A block keeps
// its layout (reversed and permuted axes included); a gather gives a
// row-major image.  An empty view reads nothing.
Image copy_to_image(const StridedView& view, FloatBuffer storage = FloatBuffer());

}  // namespace vorelkan
