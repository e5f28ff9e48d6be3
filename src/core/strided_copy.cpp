#include "core/strided_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/array_limits.hpp"

namespace vorelkan {
namespace {

// One block of `bytes` from `from` (any alignment) to `to`.  A large block
// is written with stores that bypass the caches, whole 64-byte lines at a
// time: it would not stay in them until it is read anyway, and such a store
// spares the processor reading each line of the destination before it
// writes it, a third of a cached copy's traffic.  The caller's array is read
// the same way either way, every byte once.
void copy_block(float* to, const char* from, std::size_t bytes) {
#if defined(__SSE2__)
  if (bytes >= kStreamedCopyBytes && reinterpret_cast<std::uintptr_t>(to) % 64 == 0) {
    char* const out = reinterpret_cast<char*>(to);
    std::size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 48), d);
    }
    // The streamed lines are seen by every later access, on this thread or
    // on the one the image is handed to, before anything written after them.
    _mm_sfence();
    std::memcpy(out + at, from + at, bytes - at);
    return;
  }
#endif
  std::memcpy(to, from, bytes);
}

// Gather in row-major index order, last axis fastest, each element read at
// its exact byte address.
void gather(const StridedView& view, float* out) {
  const std::size_t rank = view.extents.size();
  if (rank == 0) {
    std::memcpy(out, view.data, sizeof(float));
    return;
  }
  const std::uint64_t inner = view.extents[rank - 1];
  const std::int64_t inner_stride = view.byte_strides[rank - 1];
  std::vector<std::uint64_t> index(rank, 0);
  const char* row = view.data;
  for (;;) {
    const char* element = row;
    for (std::uint64_t k = 0; k < inner; ++k, element += inner_stride) {
      std::memcpy(out++, element, sizeof(float));
    }
    // Advance the outer index like an odometer.
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      row += view.byte_strides[axis];
      if (++index[axis] < view.extents[axis]) break;
      // index[axis] equals the extent here, so this undoes every step taken along the axis: with
      // extent 3 and stride 8, row has moved 24 bytes and goes back 24.
      row -= static_cast<std::int64_t>(index[axis]) * view.byte_strides[axis];
      index[axis] = 0;
    }
  }
}

// Byte strides of 4 times the row-major element strides.
bool has_row_major_strides(const StridedView& view) {
  std::int64_t expected = sizeof(float);
  for (std::size_t axis = view.extents.size(); axis-- > 0;) {
    if (view.byte_strides[axis] != expected) return false;
    expected *= static_cast<std::int64_t>(view.extents[axis]);
  }
  return true;
}

}  // namespace

bool is_block(const StridedView& view) {
  const std::size_t rank = view.extents.size();
  if (has_row_major_strides(view)) return true;
  std::vector<std::size_t> order(rank);
  std::iota(order.begin(), order.end(), 0);
  auto magnitude = [&](std::size_t axis) {
    const std::int64_t s = view.byte_strides[axis];
    return s < 0 ? -static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return magnitude(a) < magnitude(b); });
  std::uint64_t product = 1;
  for (std::size_t axis : order) {
    if (view.extents[axis] != 1 && magnitude(axis) != sizeof(float) * product) return false;
    product *= view.extents[axis];
  }
  return true;
}

const float* row_major_floats(const StridedView& view) {
  const bool aligned = reinterpret_cast<std::uintptr_t>(view.data) % alignof(float) == 0;
  return aligned && has_row_major_strides(view) ? reinterpret_cast<const float*>(view.data)
                                                : nullptr;
}

Image copy_to_image(const StridedView& view, FloatBuffer storage) {
  const std::size_t rank = view.extents.size();
  const std::size_t count = checked_element_count(view.extents.data(), rank, sizeof(float));
  FloatBuffer buffer = storage.data() != nullptr && storage.size() == count
                           ? std::move(storage)
                           : FloatBuffer::uninitialized(count);
  if (count == 0) return row_major_image(std::move(buffer), view.extents);
  if (is_block(view)) {
    // One memory copy from the lowest address; the image keeps the view's
    // layout, reversed and permuted axes included.
    const char* lowest = view.data;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      if (view.byte_strides[axis] < 0 && view.extents[axis] > 1) {
        lowest += static_cast<std::int64_t>(view.extents[axis] - 1) * view.byte_strides[axis];
      }
    }
    copy_block(buffer.data(), lowest, count * sizeof(float));
    Image image;
    image.buffer = std::move(buffer);
    image.extents = view.extents;
    image.strides.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      image.strides[axis] = view.byte_strides[axis] / static_cast<std::int64_t>(sizeof(float));
    }
    image.origin = (view.data - lowest) / static_cast<std::ptrdiff_t>(sizeof(float));
    return image;
  }
  gather(view, buffer.data());
  return row_major_image(std::move(buffer), view.extents);
}

}  // namespace vorelkan
