// The one owner of the memory that images, tables and working arrays use,
// with the allocation policy that every one of them shares.
//
// A buffer of kMappingBytes or more is a mapping of pages of its own,
// starting on a huge-page boundary and advised for transparent huge pages
// (which halves the cost of first touch).  When released, it is kept for a
// while for the next buffer of its length (see mapping_cache.hpp), lazily
// freed once no call is under way, and not kept at all under an
// address-space limit; a smaller result written over it can give back the
// pages past its contents (shrink_to).  A request that fails is tried again
// once everything kept is given back.  A smaller buffer comes from the C
// library's heap, which reuses freed blocks of the same size on the next
// call; a result is never written over one, since a heap block cannot give
// back its tail without upsetting that reuse.  Every buffer is at least
// 64-byte aligned, so kernels may address it as vectors.  The memory policy
// as a whole, with a call's peak, is in docs/development.md, "Memory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/float_rules.hpp"

namespace vorelkan {

inline constexpr std::size_t kMappingBytes = std::size_t{2} << 20;

// Frees `bytes` (the capacity the memory was made with) at `data`.
using ReleaseFn = void (*)(void* data, std::size_t bytes) noexcept;

namespace buffer_detail {

struct Block {
  void* data;
  bool own_pages;
  bool reused;  // a kept mapping, whose pages were touched before
};
// `bytes` must be within the signed 64-bit limit.  Throws std::bad_alloc.
Block allocate(std::size_t bytes, bool own_pages);
ReleaseFn release_routine(bool own_pages) noexcept;
// A buffer no longer owns its memory: freed by its release routine, or
// handed over to be freed by it later.  How many mappings buffers own tells
// whether a call is under way.
void end_ownership(bool own_pages) noexcept;
void zero(void* data, std::size_t bytes) noexcept;
void prefault(void* data, std::size_t bytes) noexcept;
// Gives the pages of a mapping of `capacity` bytes past its first `keep`
// bytes back to the system.
void trim(void* data, std::size_t keep, std::size_t capacity) noexcept;
// The capacity-overflow failure unless `count` elements of `size` bytes fit
// in a signed 64-bit byte count.
void check_capacity(std::size_t count, std::size_t size);

}  // namespace buffer_detail

// Move-only owner of `size()` elements of a trivially copyable type.
template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>, "buffers hold plain values");

 public:
  Buffer() noexcept = default;
  // Contents undefined: for buffers whose every element is written at once.
  static Buffer uninitialized(std::size_t count) { return allocate(count, false); }
  static Buffer zeros(std::size_t count) {
    Buffer buffer = uninitialized(count);
    buffer_detail::zero(buffer.data_, count * sizeof(T));
    return buffer;
  }
  // Contents undefined, but every page already backed by memory, so the
  // first-touch cost is paid now rather than by the code that fills it.
  static Buffer prefaulted(std::size_t count) {
    bool reused = false;
    Buffer buffer = allocate(count, false, &reused);
    if (!reused) buffer_detail::prefault(buffer.data_, count * sizeof(T));
    return buffer;
  }
  // A mapping of its own whatever the size, as a large buffer gets: lets
  // small cases reach the code that writes over such a buffer.
  static Buffer own_pages(std::size_t count) { return allocate(count, true); }

  Buffer(Buffer&& other) noexcept { swap(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    Buffer(std::move(other)).swap(*this);
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Whether the buffer is a mapping of its own (see above).
  bool has_own_pages() const noexcept { return own_pages_; }
  // The routine that frees this buffer's memory (heap or mapping), given
  // capacity() * sizeof(T) bytes.
  ReleaseFn release_routine() const noexcept { return buffer_detail::release_routine(own_pages_); }

  // Keeps the first `count` elements (at most size()) as the contents; a
  // mapping gives its pages past them back to the system.  The capacity,
  // which release_routine() frees, is unchanged.
  void shrink_to(std::size_t count) noexcept {
    if (count >= size_) return;
    size_ = count;
    if (own_pages_) buffer_detail::trim(data_, count * sizeof(T), capacity_ * sizeof(T));
  }

  // Gives up ownership; the caller must free with release_routine().
  T* release() noexcept {
    T* out = data_;
    if (data_ != nullptr) buffer_detail::end_ownership(own_pages_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    own_pages_ = false;
    return out;
  }
  void reset() noexcept {
    if (data_ != nullptr) {
      release_routine()(data_, capacity_ * sizeof(T));
      buffer_detail::end_ownership(own_pages_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    own_pages_ = false;
  }

 private:
  static Buffer allocate(std::size_t count, bool own_pages, bool* reused = nullptr) {
    buffer_detail::check_capacity(count, sizeof(T));
    const buffer_detail::Block block = buffer_detail::allocate(count * sizeof(T), own_pages);
    if (reused != nullptr) *reused = block.reused;
    Buffer buffer;
    buffer.data_ = static_cast<T*>(block.data);
    buffer.own_pages_ = block.own_pages;
    buffer.size_ = buffer.capacity_ = count;
    return buffer;
  }
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(own_pages_, other.own_pages_);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool own_pages_ = false;
};

using FloatBuffer = Buffer<float>;

}  // namespace vorelkan
