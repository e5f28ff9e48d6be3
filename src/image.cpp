#include "image.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "failure.hpp"

namespace vorelkan {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kCacheLine = 64;
constexpr std::uint64_t kSignedMax = 0x7fffffffffffffffull;

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

void release_floats(float* data, std::size_t /*capacity*/) noexcept { free_bytes(data); }

}  // namespace

void* allocate_bytes(std::size_t bytes, bool own_pages) {
  if (bytes == 0) bytes = 1;
  // Both sizes are checked against the signed limit before we get here, so
  // the rounding below cannot wrap.
  own_pages = own_pages || bytes >= FloatBuffer::kOwnMappingBytes;
  // A huge-page alignment on a heap block would pad every request by 2 MiB
  // and so defeat the C library's reuse of the freed block.
  const std::size_t alignment = own_pages ? kHugePage : kCacheLine;
  const std::size_t size = round_up(bytes, alignment);
  void* data = std::aligned_alloc(alignment, size);
  if (data == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advise the whole huge pages inside the block, where there are any.
  const auto first = round_up(reinterpret_cast<std::uintptr_t>(data), kHugePage);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / kHugePage * kHugePage;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
  return data;
}

void free_bytes(void* data) noexcept { std::free(data); }

FloatBuffer FloatBuffer::allocate(std::size_t count, bool own_pages) {
  if (count > (kSignedMax / sizeof(float))) VORELKAN_FAIL(kCapacityOverflow);
  FloatBuffer buffer;
  const std::size_t bytes = count * sizeof(float);
  buffer.data_ = static_cast<float*>(allocate_bytes(bytes, own_pages));
  buffer.size_ = count;
  buffer.capacity_ = count;
  buffer.own_pages_ = own_pages || bytes >= kOwnMappingBytes;
  return buffer;
}

FloatBuffer FloatBuffer::uninitialized(std::size_t count) { return allocate(count, false); }

FloatBuffer FloatBuffer::own_pages(std::size_t count) { return allocate(count, true); }

FloatBuffer FloatBuffer::zeros(std::size_t count) {
  FloatBuffer buffer = uninitialized(count);
  std::memset(buffer.data_, 0, count * sizeof(float));
  return buffer;
}

FloatBuffer FloatBuffer::prefaulted(std::size_t count) {
  FloatBuffer buffer = uninitialized(count);
  constexpr std::size_t kPage = 4096;
  auto* bytes = reinterpret_cast<volatile unsigned char*>(buffer.data_);
  const std::size_t size = count * sizeof(float);
  for (std::size_t offset = 0; offset < size; offset += kPage) bytes[offset] = 0;
  return buffer;
}

void FloatBuffer::shrink_to(std::size_t count) noexcept {
  if (count >= size_) return;
  size_ = count;
  if (!own_pages_) return;  // heap memory, kept for the next block
  const std::size_t bytes = capacity_ * sizeof(float);
  // allocate_bytes aligned the buffer to a huge page and rounded its size up
  // to whole ones, so whole pages lie from the first boundary past the
  // contents to the end of the rounded size.
  const std::size_t keep = round_up(count * sizeof(float), kHugePage);
  const std::size_t end = round_up(bytes, kHugePage);
#ifdef MADV_DONTNEED
  if (keep < end) madvise(reinterpret_cast<char*>(data_) + keep, end - keep, MADV_DONTNEED);
#endif
}

ReleaseFn FloatBuffer::release_routine() noexcept { return &release_floats; }

void FloatBuffer::reset() noexcept {
  if (data_ != nullptr) release_floats(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  own_pages_ = false;
}

std::size_t checked_element_count(const std::uint64_t* extents, std::size_t rank,
                                  std::size_t element_size) {
  std::uint64_t nonzero_product = 1;
  bool empty = false;
  for (std::size_t a = 0; a < rank; ++a) {
    if (extents[a] == 0) {
      empty = true;
      continue;
    }
    if (nonzero_product > kSignedMax / extents[a]) {
      VORELKAN_FAIL("ShapeError/Overflow: the product of the axis lengths exceeds 2^63 - 1");
    }
    nonzero_product *= extents[a];
  }
  const std::uint64_t count = empty ? 0 : nonzero_product;
  if (count > kSignedMax / element_size) VORELKAN_FAIL(kCapacityOverflow);
  return static_cast<std::size_t>(count);
}

}  // namespace vorelkan
