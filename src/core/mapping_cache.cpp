/*
 * Keeps the books of released mappings in an array ordered oldest first, with the sum of their
 * lengths beside it. Taking and keeping both evict expired entries first, then search from the
 * newest end or make room at the oldest. Mappings leave through the caller's Evicted, which is
 * appended to and never reset here.
 */
#include "core/mapping_cache.hpp"

namespace vorelkan {

void MappingCache::remove(std::size_t index) noexcept {
  bytes_ -= entries_[index].mapping.length;
  for (std::size_t i = index + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
  --count_;
}

// Entries are in the order they were kept, so the expired ones lead.
void MappingCache::expire(std::int64_t now, Evicted& evicted) noexcept {
  while (count_ > 0 && now - entries_[0].kept_at > max_age_) {
    evicted.mappings[evicted.count++] = entries_[0].mapping;
    remove(0);
  }
}

void* MappingCache::take(std::size_t length, std::int64_t now, Evicted& evicted) noexcept {
  expire(now, evicted);
  for (std::size_t i = count_; i-- > 0;) {
    if (entries_[i].mapping.length == length) {
      void* data = entries_[i].mapping.data;
      remove(i);
      return data;
    }
  }
  return nullptr;
}

void MappingCache::keep(Mapping mapping, std::int64_t now, Evicted& evicted, bool lazily_freed) noexcept {
  expire(now, evicted);
  // Checked before the loop below, which could otherwise empty the cache and still find no room.
  // With 16 entries just expired, this one fills the 17th place in Evicted.
  if (mapping.length > byte_limit_) {
    evicted.mappings[evicted.count++] = mapping;
    return;
  }
  while (count_ == kSlots || bytes_ + mapping.length > byte_limit_) {
    evicted.mappings[evicted.count++] = entries_[0].mapping;
    remove(0);
  }
  entries_[count_++] = {mapping, now, lazily_freed};
  bytes_ += mapping.length;
}

void MappingCache::take_unmarked(Evicted& out, std::size_t resident_bytes) noexcept {
  std::array<bool, kSlots> stays{};
  std::size_t resident = 0;
  for (std::size_t i = count_; i-- > 0;) {
    const std::size_t length = entries_[i].mapping.length;
    stays[i] = entries_[i].lazily_freed;
    // The subtraction cannot wrap, as resident never exceeds resident_bytes. With room for 100 and
    // unmarked lengths 60, 50, 30 from the newest, 60 and 30 stay and 50 goes.
    if (!stays[i] && length <= resident_bytes - resident) {
      stays[i] = true;
      resident += length;
    }
  }
  std::size_t left = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (stays[i]) {
      // Compacts in place without reordering, since expire() looks only at the front.
      entries_[left++] = entries_[i];
    } else {
      out.mappings[out.count++] = entries_[i].mapping;
      bytes_ -= entries_[i].mapping.length;
    }
  }
  count_ = left;
}

void MappingCache::take_all(Evicted& out) noexcept {
  for (std::size_t i = 0; i < count_; ++i) out.mappings[out.count++] = entries_[i].mapping;
  count_ = 0;
  bytes_ = 0;
}

std::size_t MappingCache::lazily_freed() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) n += entries_[i].lazily_freed ? 1 : 0;
  return n;
}

}  // namespace vorelkan
