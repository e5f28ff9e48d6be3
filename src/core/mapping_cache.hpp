// Released mappings kept for the next request of the same length.
//
// A large buffer is a mapping of its own, and a fresh one costs a page
// fault per page on first touch, with the kernel zeroing every page, as
// much as the intake copy itself; unmapping one in a process with many
// threads also stops every core that runs one of them.  A program that
// resizes image after image asks for mappings of the same few lengths each
// time, so released ones are kept here, already backed by memory, for the
// next request of exactly their length.  What is kept is bounded in number,
// in bytes and in age: a mapping not asked for again within the age limit
// goes back to the system at the cache's next use.  Its owner marks kept
// mappings as lazily freed once no call is under way (the books only record
// which ones are), and empties the cache where keeping could cost another
// allocation its room.  The whole policy is in docs/development.md,
// "Memory".
//
// The cache only keeps the books; its owner serialises the calls and gives
// back to the system the mappings that the cache hands out as evicted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorelkan {

struct Mapping {
  void* data = nullptr;
  std::size_t length = 0;
};

class MappingCache {
 public:
  static constexpr std::size_t kSlots = 16;

  // Mappings that a call has taken out of the cache: evicted ones, which
  // the caller must give back to the system, or those it asked for to mark.
  struct Evicted {
    std::array<Mapping, kSlots + 1> mappings{};
    std::size_t count = 0;
  };

  // `byte_limit` bounds the lengths kept together; a mapping kept for more
  // than `max_age` (in the units of the `now` arguments) is evicted.
  MappingCache(std::size_t byte_limit, std::int64_t max_age) noexcept
      : byte_limit_(byte_limit), max_age_(max_age) {}

  // The most recently kept mapping of exactly `length` bytes, lazily freed
  // or not, or null.
  void* take(std::size_t length, std::int64_t now, Evicted& evicted) noexcept;

  // Keeps `mapping`, evicting the oldest ones while it would not fit; one
  // longer than the byte limit is evicted itself.  `lazily_freed` records
  // that the system may already have taken back its pages.
  void keep(Mapping mapping, std::int64_t now, Evicted& evicted, bool lazily_freed = false) noexcept;

  // Takes out every mapping not yet lazily freed, oldest first, so that the
  // owner can mark them with no other thread using them meanwhile and then
  // keep them again as lazily freed; except the newest unmarked ones whose
  // lengths together fit in `resident_bytes`, which stay as they are.
  void take_unmarked(Evicted& out, std::size_t resident_bytes = 0) noexcept;

  // Takes out everything kept.
  void take_all(Evicted& out) noexcept;

  std::size_t count() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return bytes_; }
  // How many of the kept mappings are lazily freed.
  std::size_t lazily_freed() const noexcept;

 private:
  struct Entry {
    Mapping mapping;
    std::int64_t kept_at;
    bool lazily_freed;
  };
  void expire(std::int64_t now, Evicted& evicted) noexcept;
  void remove(std::size_t index) noexcept;

  std::size_t byte_limit_;
  std::int64_t max_age_;
  std::array<Entry, kSlots> entries_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vorelkan
