// The books of kept mappings, and the buffers that come from them: a
// mapping comes back only for its own length and newest first, what is kept
// stays within its limits with the oldest making way, nothing is kept past
// its age, marking takes out only what is not yet lazily freed, and every
// mapping leaves the cache exactly once.
#include <cstdint>
#include <set>
#include <vector>

#include "core/buffer.hpp"
#include "core/mapping_cache.hpp"
#include "harness.hpp"

namespace {

using vorelkan::Mapping;
using vorelkan::MappingCache;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Distinct page-aligned addresses that no mapping has, on 32-bit targets too.
void* address(std::uintptr_t n) { return reinterpret_cast<void*>(n << 12); }

std::size_t below(harness::Random& random, std::size_t n) { return (random.next() >> 8) % n; }

std::vector<void*> gone(const MappingCache::Evicted& evicted) {
  std::vector<void*> out;
  for (std::size_t i = 0; i < evicted.count; ++i) out.push_back(evicted.mappings[i].data);
  return out;
}

void a_mapping_comes_back_for_its_own_length_newest_first() {
  MappingCache cache(64 * kMiB, 1000);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 4 * kMiB}, 0, evicted);
  cache.keep({address(2), 8 * kMiB}, 1, evicted);
  cache.keep({address(3), 4 * kMiB}, 2, evicted);
  CHECK(evicted.count == 0 && cache.count() == 3 && cache.bytes() == 16 * kMiB);
  CHECK(cache.take(6 * kMiB, 3, evicted) == nullptr);
  CHECK(cache.take(4 * kMiB, 3, evicted) == address(3));
  CHECK(cache.take(4 * kMiB, 3, evicted) == address(1));
  CHECK(cache.take(4 * kMiB, 3, evicted) == nullptr);
  CHECK(cache.take(8 * kMiB, 3, evicted) == address(2));
  CHECK(evicted.count == 0 && cache.count() == 0 && cache.bytes() == 0);
}

void the_oldest_make_way_within_the_limits() {
  MappingCache cache(10 * kMiB, 1000);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 4 * kMiB}, 0, evicted);
  cache.keep({address(2), 4 * kMiB}, 0, evicted);
  cache.keep({address(3), 4 * kMiB}, 0, evicted);  // 12 MiB: the first must go
  CHECK(gone(evicted) == std::vector<void*>{address(1)});
  CHECK(cache.bytes() == 8 * kMiB);

  MappingCache::Evicted too_long;
  cache.keep({address(4), 12 * kMiB}, 0, too_long);  // never fits: not kept
  CHECK(gone(too_long) == std::vector<void*>{address(4)});
  CHECK(cache.count() == 2);

  // The number of slots bounds it too.
  MappingCache many(1024 * kMiB, 1000);
  MappingCache::Evicted out;
  for (std::uintptr_t n = 1; n <= MappingCache::kSlots + 2; ++n) many.keep({address(n), kMiB}, 0, out);
  CHECK(many.count() == MappingCache::kSlots);
  CHECK((gone(out) == std::vector<void*>{address(1), address(2)}));
}

void nothing_is_kept_past_its_age() {
  MappingCache cache(64 * kMiB, 100);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 4 * kMiB}, 0, evicted);
  cache.keep({address(2), 4 * kMiB}, 50, evicted);
  CHECK(cache.take(4 * kMiB, 100, evicted) == address(2));  // neither is too old yet
  cache.keep({address(2), 4 * kMiB}, 120, evicted);
  CHECK(evicted.count == 1 && evicted.mappings[0].data == address(1));  // 120 ms old
  MappingCache::Evicted later;
  CHECK(cache.take(4 * kMiB, 221, later) == nullptr);  // 101 ms old: gone
  CHECK(gone(later) == std::vector<void*>{address(2)} && cache.count() == 0);
}

// Marking takes out exactly the mappings not yet lazily freed, oldest
// first; once kept again as lazily freed they are not taken out for it
// again, and they still serve requests of their length.
void only_unmarked_mappings_are_taken_out_to_mark() {
  MappingCache cache(64 * kMiB, 1000);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 4 * kMiB}, 0, evicted);
  cache.keep({address(2), 8 * kMiB}, 1, evicted, true);
  cache.keep({address(3), 2 * kMiB}, 2, evicted);
  CHECK(cache.lazily_freed() == 1);

  MappingCache::Evicted unmarked;
  cache.take_unmarked(unmarked);
  CHECK((gone(unmarked) == std::vector<void*>{address(1), address(3)}));
  CHECK(cache.count() == 1 && cache.bytes() == 8 * kMiB);
  for (std::size_t i = 0; i < unmarked.count; ++i) cache.keep(unmarked.mappings[i], 3, evicted, true);
  CHECK(evicted.count == 0 && cache.count() == 3 && cache.lazily_freed() == 3);

  MappingCache::Evicted none;
  cache.take_unmarked(none);
  CHECK(none.count == 0 && cache.count() == 3);
  CHECK(cache.take(4 * kMiB, 4, evicted) == address(1));
  CHECK(cache.lazily_freed() == 2 && cache.bytes() == 10 * kMiB);
}

// The newest unmarked mappings that fit in the resident budget together
// stay unmarked; an older one that would fit alone, behind a newer one that
// does not, still stays if the budget has room for it.
void the_newest_unmarked_within_the_budget_stay_resident() {
  MappingCache cache(64 * kMiB, 1000);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 2 * kMiB}, 0, evicted);
  cache.keep({address(2), 4 * kMiB}, 1, evicted);
  cache.keep({address(3), 16 * kMiB}, 2, evicted);
  cache.keep({address(4), 4 * kMiB}, 3, evicted);
  cache.keep({address(5), 2 * kMiB}, 4, evicted, true);
  MappingCache::Evicted unmarked;
  cache.take_unmarked(unmarked, 8 * kMiB);
  CHECK((gone(unmarked) == std::vector<void*>{address(1), address(3)}));
  CHECK(cache.count() == 3 && cache.bytes() == 10 * kMiB && cache.lazily_freed() == 1);
  // A budget that nothing fits in marks them all.
  MappingCache::Evicted rest;
  cache.take_unmarked(rest, kMiB);
  CHECK((gone(rest) == std::vector<void*>{address(2), address(4)}));
}

// Giving everything back empties the books, marked or not.
void everything_kept_can_be_taken_out() {
  MappingCache cache(64 * kMiB, 1000);
  MappingCache::Evicted evicted;
  cache.keep({address(1), 4 * kMiB}, 0, evicted, true);
  cache.keep({address(2), 4 * kMiB}, 1, evicted);
  MappingCache::Evicted all;
  cache.take_all(all);
  CHECK((gone(all) == std::vector<void*>{address(1), address(2)}));
  CHECK(cache.count() == 0 && cache.bytes() == 0 && cache.lazily_freed() == 0);
  CHECK(cache.take(4 * kMiB, 2, evicted) == nullptr && evicted.count == 0);
}

// Whatever the order of keeps, takes, markings and emptyings, a mapping is
// either handed out, evicted or still kept, once, marking takes out just
// the unmarked ones, and the books add up.
void every_mapping_leaves_once() {
  MappingCache cache(24 * kMiB, 40);
  harness::Random random(7);
  std::set<void*> outside, kept, marked;
  std::uintptr_t next = 1;
  // A kept mapping keeps the length it was first given here.
  const auto length_of = [](void* data) {
    return (reinterpret_cast<std::uintptr_t>(data) >> 12) % 3 * 2 * kMiB + 2 * kMiB;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::int64_t now = step / 4;
    const std::size_t length = (1 + below(random, 3)) * 2 * kMiB;
    MappingCache::Evicted evicted;
    const std::size_t action = below(random, 20);
    if (action < 9) {
      void* data = cache.take(length, now, evicted);
      if (data != nullptr) {
        CHECK(kept.erase(data) == 1);
        marked.erase(data);
        outside.insert(data);
      }
    } else if (action < 18) {
      void* data = outside.empty() || below(random, 3) == 0 ? address(next++) : *outside.begin();
      outside.erase(data);
      kept.insert(data);
      cache.keep({data, length_of(data)}, now, evicted);
    } else if (action == 18) {
      MappingCache::Evicted unmarked;
      cache.take_unmarked(unmarked);
      std::set<void*> expected;
      for (void* data : kept) {
        if (marked.count(data) == 0) expected.insert(data);
      }
      const std::vector<void*> out = gone(unmarked);
      CHECK(std::set<void*>(out.begin(), out.end()) == expected && out.size() == expected.size());
      CHECK(cache.lazily_freed() == cache.count());
      for (std::size_t i = 0; i < unmarked.count; ++i) {
        CHECK(unmarked.mappings[i].length == length_of(unmarked.mappings[i].data));
        cache.keep(unmarked.mappings[i], now, evicted, true);
        marked.insert(unmarked.mappings[i].data);
      }
    } else {
      cache.take_all(evicted);
      CHECK(cache.count() == 0 && cache.bytes() == 0);
    }
    for (void* data : gone(evicted)) {
      CHECK(kept.erase(data) == 1);
      marked.erase(data);
    }
    CHECK(cache.count() == kept.size() && cache.bytes() <= 24 * kMiB);
    CHECK(cache.lazily_freed() == marked.size());
  }
}

// Where large buffers are mappings of their own (not on a system without
// them, nor in the build that forces the heap fallback), a large buffer
// given back is what the next buffer of its length gets, and a buffer of
// another length is not.
#if defined(VORELKAN_HAVE_MAPPINGS)
constexpr bool kMappings = VORELKAN_HAVE_MAPPINGS != 0;
#elif __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
constexpr bool kMappings = true;
#else
constexpr bool kMappings = false;
#endif

void a_released_buffer_serves_the_next_of_its_length() {
  if (!kMappings) return;
  using vorelkan::FloatBuffer;
  constexpr std::size_t count = 3 * (1 << 20);  // 12 MiB
  const float* first;
  {
    FloatBuffer buffer = FloatBuffer::uninitialized(count);
    CHECK(buffer.has_own_pages());
    first = buffer.data();
    buffer.data()[count - 1] = 1.5f;
  }
  FloatBuffer again = FloatBuffer::prefaulted(count);
  CHECK(again.data() == first);
  FloatBuffer other = FloatBuffer::uninitialized(count + (1 << 20));
  CHECK(other.data() != first);
}

}  // namespace

int main() {
  a_mapping_comes_back_for_its_own_length_newest_first();
  the_oldest_make_way_within_the_limits();
  nothing_is_kept_past_its_age();
  only_unmarked_mappings_are_taken_out_to_mark();
  the_newest_unmarked_within_the_budget_stay_resident();
  everything_kept_can_be_taken_out();
  every_mapping_leaves_once();
  a_released_buffer_serves_the_next_of_its_length();
  return harness::finish("test_mapping_cache");
}
