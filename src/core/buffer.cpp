#include "core/buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#if defined(_WIN32)
#include <malloc.h>
#endif

#include "core/failure.hpp"
#include "core/mapping_cache.hpp"

// The memory policy as a whole is in docs/development.md, "Memory".
//
// Where the system has anonymous mappings, large buffers are mappings of
// their own; elsewhere every buffer is an aligned heap block, which changes
// how much memory a kept result holds but nothing else.  Defining
// VORELKAN_HAVE_MAPPINGS=0 builds the fallback anywhere, to test it.
#ifndef VORELKAN_HAVE_MAPPINGS
#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#define VORELKAN_HAVE_MAPPINGS 1
#else
#define VORELKAN_HAVE_MAPPINGS 0
#endif
#endif
#if VORELKAN_HAVE_MAPPINGS
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/fork_safety.hpp"
#endif

namespace vorelkan::buffer_detail {
namespace {

constexpr std::size_t kCacheLine = 64;
constexpr std::uint64_t kSignedMax = 0x7fffffffffffffffull;

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

// Windows' C library has no aligned_alloc: its aligned blocks come from
// _aligned_malloc and go back through _aligned_free, not free.
void* try_heap_block(std::size_t size) noexcept {
#if defined(_WIN32)
  return _aligned_malloc(size, kCacheLine);
#else
  return std::aligned_alloc(kCacheLine, size);
#endif
}

void release_heap(void* data, std::size_t /*bytes*/) noexcept {
#if defined(_WIN32)
  _aligned_free(data);
#else
  std::free(data);
#endif
}

#if VORELKAN_HAVE_MAPPINGS

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The system's page size, read once.
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The length of the mapping for `bytes`: whole huge pages, so that the
// last one is backed by a huge page too (one fault instead of hundreds).
std::size_t mapping_length(std::size_t bytes) { return round_up(bytes == 0 ? 1 : bytes, kHugePage); }

// Enough for the working set of a few threads resizing 4K images, and for
// a dozen resizing 1080p ones; kept for a second at most.
constexpr std::size_t kCacheBytes = std::size_t{512} << 20;
constexpr std::int64_t kCacheAgeMs = 1000;

// Large buffers that a Buffer owns.  Buffers live only within calls (a
// result is handed over to its array's owner), so when none is owned, no
// call is under way that would soon ask for a kept mapping.
std::atomic<std::size_t> mappings_owned{0};

// A forked child has only the thread that forked, which was running Python
// code and so owned no buffer: the buffers that other threads' calls owned
// are never given back there, and counting them would keep the child from
// ever marking what it keeps.
void forget_other_threads_buffers() noexcept { mappings_owned.store(0, std::memory_order_relaxed); }

// The process's cache of released mappings, behind its mutex.  The mutex
// is held across a fork, so that the child's copy is never locked for good
// by a thread that the child does not have; the mappings themselves are
// copied into the child like any other memory.
struct KeptMappings {
  std::mutex mutex;
  MappingCache cache{kCacheBytes, kCacheAgeMs};
};

KeptMappings& kept_mappings();
std::mutex& kept_mappings_mutex() { return kept_mappings().mutex; }

KeptMappings& kept_mappings() {
  // Never destroyed: a result that NumPy frees at exit still comes here.
  static KeptMappings* const kept = [] {
    auto* made = new KeptMappings;
    hold_across_forks<&kept_mappings_mutex, &forget_other_threads_buffers>();
    return made;
  }();
  return *kept;
}

std::int64_t now_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The unmapping happens outside the mutex: it can take a while, and other
// threads may want the cache meanwhile.
void unmap_all(const MappingCache::Evicted& evicted) noexcept {
  for (std::size_t i = 0; i < evicted.count; ++i) {
    munmap(evicted.mappings[i].data, evicted.mappings[i].length);
  }
}

// Whether the process's address space or data is limited (RLIMIT_AS, as
// `ulimit -v` sets, or RLIMIT_DATA, which counts private mappings too).
// Under a limit, every byte kept is a byte that the next allocation, ours
// or any other code's, may be refused, so nothing is kept at all.
bool room_is_limited() noexcept {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

void give_back_kept() noexcept {
  MappingCache::Evicted all;
  {
    KeptMappings& kept = kept_mappings();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.cache.take_all(all);
  }
  unmap_all(all);
}

void* take_kept(std::size_t length) noexcept {
  if (room_is_limited()) {
    // Kept before the limit came.
    give_back_kept();
    return nullptr;
  }
  MappingCache::Evicted evicted;
  void* data;
  {
    KeptMappings& kept = kept_mappings();
    std::lock_guard<std::mutex> guard(kept.mutex);
    data = kept.cache.take(length, now_ms(), evicted);
  }
  unmap_all(evicted);
  return data;
}

void keep(Mapping mapping, bool lazily_freed) noexcept {
  MappingCache::Evicted evicted;
  {
    KeptMappings& kept = kept_mappings();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.cache.keep(mapping, now_ms(), evicted, lazily_freed);
  }
  unmap_all(evicted);
}

// Once no call is under way, what is kept is marked lazily freed: the pages
// stay where they are, and a later write keeps them, but the system may take
// them back whenever it is short of memory, without writing them anywhere,
// so an idle process holds (nearly) none of them as its own.  Marking each release
// instead costs every other running thread's core a stop (the advice flushes
// their address translations), which took 15-20% off 8 and 12 threads.  The
// mappings are out of the cache while they are advised, so that no thread
// can take one and write to it before the advice ends.  Where the system
// cannot free lazily, they go back to the system instead.
//
// The newest 8 MiB stay unmarked: for a 512x512x3 reduction the advice
// took about a tenth of the resize's time, which a loop of small calls paid
// on every call; an idle process holds at most that much of what is kept as
// its own, no more than a heap may keep at its top.
constexpr std::size_t kResidentWhileIdle = std::size_t{8} << 20;

void mark_kept() noexcept {
  MappingCache::Evicted unmarked;
  {
    KeptMappings& kept = kept_mappings();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.cache.take_unmarked(unmarked, kResidentWhileIdle);
  }
  for (std::size_t i = 0; i < unmarked.count; ++i) {
    const Mapping mapping = unmarked.mappings[i];
#ifdef MADV_FREE
    if (madvise(mapping.data, mapping.length, MADV_FREE) == 0) {
      keep(mapping, true);
      continue;
    }
#endif
    munmap(mapping.data, mapping.length);
  }
}

void* fresh_mapping(std::size_t size) noexcept {
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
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

// A mapping of whole huge pages that starts on a huge-page boundary: a kept
// one of that length if there is one (`reused`), or a fresh one.  A fresh
// one that cannot be had is asked for again once everything kept is given
// back, so that keeping never refuses a request that would fit without it.
void* map_pages(std::size_t bytes, bool& reused) {
  const std::size_t size = mapping_length(bytes);
  void* data = take_kept(size);
  reused = data != nullptr;
  if (data == nullptr) data = fresh_mapping(size);
  if (data == nullptr) {
    give_back_kept();
    data = fresh_mapping(size);
  }
  if (data == nullptr) throw std::bad_alloc();
  mappings_owned.fetch_add(1, std::memory_order_relaxed);
  return data;
}

void release_mapping(void* data, std::size_t bytes) noexcept {
  const Mapping mapping{data, mapping_length(bytes)};
  if (room_is_limited()) {
    munmap(mapping.data, mapping.length);
    give_back_kept();
    return;
  }
  keep(mapping, false);
  // A result that its array gives back after the last call.
  if (mappings_owned.load(std::memory_order_acquire) == 0) mark_kept();
}

void end_owned_mapping() noexcept {
  if (mappings_owned.fetch_sub(1, std::memory_order_acq_rel) == 1) mark_kept();
}

#else

constexpr std::size_t kPage = 4096;
void give_back_kept() noexcept {}
void* heap_block(std::size_t bytes);  // below
void* map_pages(std::size_t bytes, bool& reused) {
  reused = false;
  return heap_block(bytes);
}
void release_mapping(void* data, std::size_t bytes) noexcept { release_heap(data, bytes); }
void end_owned_mapping() noexcept {}

#endif

// A heap block that cannot be had is asked for again once everything kept
// is given back, as a mapping is.
void* heap_block(std::size_t bytes) {
  const std::size_t size = round_up(bytes == 0 ? 1 : bytes, kCacheLine);
  void* data = try_heap_block(size);
  if (data == nullptr) {
    give_back_kept();
    data = try_heap_block(size);
  }
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

}  // namespace

void check_capacity(std::size_t count, std::size_t size) {
  if (count > kSignedMax / size) VORELKAN_FAIL(kCapacityOverflow);
}

// The size is checked against the signed limit before it gets here, so the
// roundings cannot wrap.
Block allocate(std::size_t bytes, bool own_pages) {
  if (own_pages || bytes >= kMappingBytes) {
    bool reused = false;
    void* data = map_pages(bytes, reused);
    return {data, true, reused};
  }
  return {heap_block(bytes), false, false};
}

ReleaseFn release_routine(bool own_pages) noexcept {
  return own_pages ? &release_mapping : &release_heap;
}

void end_ownership(bool own_pages) noexcept {
  if (own_pages) end_owned_mapping();
}

void zero(void* data, std::size_t bytes) noexcept { std::memset(data, 0, bytes); }

void prefault(void* data, std::size_t bytes) noexcept {
  auto* byte = static_cast<volatile unsigned char*>(data);
  for (std::size_t offset = 0; offset < bytes; offset += kPage) byte[offset] = 0;
}

void trim(void* data, std::size_t keep, std::size_t capacity) noexcept {
#if VORELKAN_HAVE_MAPPINGS && defined(MADV_DONTNEED)
  // The mapping starts on a page boundary, so the pages past the contents
  // are whole from the first boundary past them (a huge page is split).
  const std::size_t from = round_up(keep, kPage);
  const std::size_t end = mapping_length(capacity);
  if (from < end) madvise(static_cast<char*>(data) + from, end - from, MADV_DONTNEED);
#else
  (void)data, (void)keep, (void)capacity;
#endif
}

}  // namespace vorelkan::buffer_detail
