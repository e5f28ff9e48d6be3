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

namespace vorelkan {

inline constexpr std::size_t kMaxAxes = 32;

// Frees a buffer of `capacity` floats made by FloatBuffer.
using ReleaseFn = void (*)(float* data, std::size_t capacity) noexcept;

// Move-only owner of a float buffer.
//
// A buffer of kMappingBytes or more is a mapping of pages of its own,
// starting on a huge-page boundary and advised for transparent huge pages
// (which halves the cost of first touch); it goes back to the system when
// released, and a smaller result written over it can give back the pages
// past its contents (shrink_to).  A smaller buffer comes from the C
// library's heap, which reuses freed blocks of the same size on the next
// call; a result is never written over one, since a heap block cannot give
// back its tail without upsetting that reuse.
class FloatBuffer {
 public:
  FloatBuffer() noexcept = default;
  // Contents undefined: for buffers whose every element is written at once.
  static FloatBuffer uninitialized(std::size_t count);
  static FloatBuffer zeros(std::size_t count);
  // Contents undefined, but every page already backed by memory, so the
  // first-touch cost is paid now rather than by the code that fills it.
  static FloatBuffer prefaulted(std::size_t count);
  // A mapping of its own whatever the size, as a large buffer gets: lets
  // small cases reach the code that writes over such a buffer.
  static FloatBuffer own_pages(std::size_t count);

  FloatBuffer(FloatBuffer&& other) noexcept { swap(other); }
  FloatBuffer& operator=(FloatBuffer&& other) noexcept {
    FloatBuffer(std::move(other)).swap(*this);
    return *this;
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer() { reset(); }

  float* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The routine that frees this buffer's memory (heap or mapping).
  ReleaseFn release_routine() const noexcept;

  // Whether the buffer is a mapping of its own (see above).
  bool has_own_pages() const noexcept { return own_pages_; }

  // Keeps the first `count` elements (at most size()) as the contents; a
  // mapping gives its pages past them back to the system.  The capacity,
  // which release_routine() frees, is unchanged.
  void shrink_to(std::size_t count) noexcept;

  // Gives up ownership; the caller must free with release_routine().
  float* release() noexcept {
    float* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    own_pages_ = false;
    return out;
  }
  void reset() noexcept;

 private:
  void swap(FloatBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(own_pages_, other.own_pages_);
  }
  static FloatBuffer allocate(std::size_t count, bool own_pages);
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool own_pages_ = false;
};

inline constexpr std::size_t kMappingBytes = std::size_t{2} << 20;

// Raw storage with the same policy, for working arrays of any trivially
// copyable element type, at least 64-byte aligned; free_bytes takes the
// size that allocate_bytes was given.  Throws std::bad_alloc on exhaustion.
void* allocate_bytes(std::size_t bytes);
void free_bytes(void* data, std::size_t bytes) noexcept;

// The array limits for every array the algorithms create: the product of the
// non-zero extents must fit in a signed 64-bit integer (else the shape is too
// large) and so must the size in bytes (else "capacity overflow").  Returns
// the element count.
std::size_t checked_element_count(const std::uint64_t* extents, std::size_t rank,
                                  std::size_t element_size);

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

  template <typename... Index>
  float at(Index... index) const noexcept {
    static_assert(sizeof...(Index) == Rank, "one index per axis");
    const std::uint64_t idx[] = {static_cast<std::uint64_t>(index)...};
    std::int64_t pos = origin;
    for (std::size_t a = 0; a < Rank; ++a) pos += static_cast<std::int64_t>(idx[a]) * strides[a];
    return buffer.data()[pos];
  }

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

using Image2 = FixedImage<2>;
using Image3 = FixedImage<3>;

// Any-axes form: what the intake copy makes and the result hand-over takes.
struct Image {
  FloatBuffer buffer;
  std::vector<std::uint64_t> extents;
  std::vector<std::int64_t> strides;
  std::int64_t origin = 0;

  std::size_t rank() const noexcept { return extents.size(); }
};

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
inline std::optional<Image2> image_to_2d(Image&& image) { return image_to_fixed<2>(std::move(image)); }
inline std::optional<Image3> image_to_3d(Image&& image) { return image_to_fixed<3>(std::move(image)); }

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
