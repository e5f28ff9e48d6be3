// The books of kept mappings, and the buffers that come from them: a
// mapping comes back only for its own length and newest first, what is kept
// stays within its limits with the oldest making way, nothing is kept past
// its age, and every mapping leaves the cache exactly once.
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

// Whatever the order of keeps and takes, a mapping is either handed out,
// evicted or still kept, once, and the books add up.
void every_mapping_leaves_once() {
  MappingCache cache(24 * kMiB, 40);
  harness::Random random(7);
  std::set<void*> outside, kept;
  std::uintptr_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    const std::int64_t now = step / 4;
    const std::size_t length = (1 + below(random, 3)) * 2 * kMiB;
    MappingCache::Evicted evicted;
    if (below(random, 2) == 0) {
      void* data = cache.take(length, now, evicted);
      if (data != nullptr) {
        CHECK(kept.erase(data) == 1);
        outside.insert(data);
      }
    } else {
      void* data = outside.empty() || below(random, 3) == 0 ? address(next++) : *outside.begin();
      outside.erase(data);
      // A kept mapping keeps the length it was first given here.
      kept.insert(data);
      cache.keep({data, (reinterpret_cast<std::uintptr_t>(data) >> 12) % 3 * 2 * kMiB + 2 * kMiB},
                 now, evicted);
    }
    for (void* data : gone(evicted)) CHECK(kept.erase(data) == 1);
    CHECK(cache.count() == kept.size() && cache.bytes() <= 24 * kMiB);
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
  every_mapping_leaves_once();
  a_released_buffer_serves_the_next_of_its_length();
  return harness::finish("test_mapping_cache");
}
