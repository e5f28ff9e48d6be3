#include "image.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

// The system's page size, read once.
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The length of the mapping for `bytes`: whole huge pages, so that the
// last one is backed by a huge page too (one fault instead of hundreds).
std::size_t mapping_length(std::size_t bytes) { return round_up(bytes == 0 ? 1 : bytes, kHugePage); }

// A mapping of whole huge pages that starts on a huge-page boundary.
void* map_pages(std::size_t bytes) {
  const std::size_t size = mapping_length(bytes);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const auto start = round_up(at, kHugePage);
  if (start > at) munmap(raw, start - at);
  const std::size_t tail = at + size + kHugePage - (start + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + size), tail);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void unmap_pages(void* data, std::size_t bytes) noexcept { munmap(data, mapping_length(bytes)); }

void* heap_block(std::size_t bytes) {
  void* data = std::aligned_alloc(kCacheLine, round_up(bytes == 0 ? 1 : bytes, kCacheLine));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void release_heap(float* data, std::size_t /*capacity*/) noexcept { std::free(data); }

void release_mapping(float* data, std::size_t capacity) noexcept {
  unmap_pages(data, capacity * sizeof(float));
}

}  // namespace

// Both sizes are checked against the signed limit before they get here, so
// the roundings cannot wrap.
void* allocate_bytes(std::size_t bytes) {
  return bytes >= kMappingBytes ? map_pages(bytes) : heap_block(bytes);
}

void free_bytes(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
  if (bytes >= kMappingBytes) {
    unmap_pages(data, bytes);
  } else {
    std::free(data);
  }
}

FloatBuffer FloatBuffer::allocate(std::size_t count, bool own_pages) {
  if (count > (kSignedMax / sizeof(float))) VORELKAN_FAIL(kCapacityOverflow);
  FloatBuffer buffer;
  const std::size_t bytes = count * sizeof(float);
  buffer.data_ = static_cast<float*>(own_pages ? map_pages(bytes) : allocate_bytes(bytes));
  buffer.own_pages_ = own_pages || bytes >= kMappingBytes;  // as allocate_bytes chose
  buffer.size_ = count;
  buffer.capacity_ = count;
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
  auto* bytes = reinterpret_cast<volatile unsigned char*>(buffer.data_);
  const std::size_t size = count * sizeof(float);
  for (std::size_t offset = 0; offset < size; offset += kPage) bytes[offset] = 0;
  return buffer;
}

void FloatBuffer::shrink_to(std::size_t count) noexcept {
  if (count >= size_) return;
  size_ = count;
  if (!own_pages_) return;  // heap memory, kept whole for its reuse
#ifdef MADV_DONTNEED
  // The mapping starts on a page boundary, so the pages past the contents
  // are whole from the first boundary past them (a huge page is split).
  const std::size_t keep = round_up(count * sizeof(float), kPage);
  const std::size_t end = mapping_length(capacity_ * sizeof(float));
  if (keep < end) madvise(reinterpret_cast<char*>(data_) + keep, end - keep, MADV_DONTNEED);
#endif
}

ReleaseFn FloatBuffer::release_routine() const noexcept {
  return own_pages_ ? &release_mapping : &release_heap;
}

void FloatBuffer::reset() noexcept {
  if (data_ != nullptr) release_routine()(data_, capacity_);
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
    // The same test as product > limit / extent, without a division.
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(nonzero_product, extents[a], &product) || product > kSignedMax) {
      VORELKAN_FAIL("ShapeError/Overflow: the product of the axis lengths exceeds 2^63 - 1");
    }
    nonzero_product = product;
  }
  const std::uint64_t count = empty ? 0 : nonzero_product;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{element_size}, &bytes) || bytes > kSignedMax) {
    VORELKAN_FAIL(kCapacityOverflow);
  }
  return static_cast<std::size_t>(count);
}

}  // namespace vorelkan
