// What this machine's memory allows for one 3840x2160x3 float image (99.5
// MB), on one core: reading it once, copying it (glibc, non-temporal and
// plain stores), writing it with non-temporal stores, and first-touching
// fresh huge-page memory of its size.  The copy each call makes before it
// computes costs the first touch plus a copy; its arithmetic must then read
// the copy once more.  Caches are flushed (by touching a 200 MB buffer)
// before every figure.
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target memory_floor
//   build/memory_floor [rounds]
#include <immintrin.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

constexpr std::size_t kHuge = std::size_t{2} << 20;

float* huge_buffer(std::size_t floats) {
  const std::size_t bytes = (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, bytes);
  if (p == nullptr) std::abort();
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<float*>(p);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t n = std::size_t{3840} * 2160 * 3;
  float* a = huge_buffer(n);
  float* b = huge_buffer(n);
  float* flush_buffer = huge_buffer(2 * n);
  std::memset(a, 1, n * sizeof(float));
  std::memset(b, 0, n * sizeof(float));
  std::memset(flush_buffer, 0, 2 * n * sizeof(float));
  auto flush = [&] {
    for (std::size_t i = 0; i < 2 * n; i += 16) flush_buffer[i] += 1.0f;
  };
  std::printf("99.5 MB image, ms: read  memcpy  nt-copy  copy  nt-write  first-touch\n");
  for (int round = 0; round < rounds; ++round) {
    flush();
    double t = now_ms();
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < n; i += 64) {
      s0 = _mm512_add_ps(s0, _mm512_load_ps(a + i));
      s1 = _mm512_add_ps(s1, _mm512_load_ps(a + i + 16));
      s2 = _mm512_add_ps(s2, _mm512_load_ps(a + i + 32));
      s3 = _mm512_add_ps(s3, _mm512_load_ps(a + i + 48));
    }
    const double read = now_ms() - t;
    volatile float sink = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
    (void)sink;

    flush();
    t = now_ms();
    std::memcpy(b, a, n * sizeof(float));
    const double copy_libc = now_ms() - t;

    flush();
    t = now_ms();
    for (std::size_t i = 0; i < n; i += 16) _mm512_stream_ps(b + i, _mm512_load_ps(a + i));
    _mm_sfence();
    const double copy_nt = now_ms() - t;

    flush();
    t = now_ms();
    for (std::size_t i = 0; i < n; i += 16) _mm512_store_ps(b + i, _mm512_load_ps(a + i));
    const double copy_plain = now_ms() - t;

    flush();
    t = now_ms();
    for (std::size_t i = 0; i < n; i += 16) _mm512_stream_ps(b + i, _mm512_setzero_ps());
    _mm_sfence();
    const double write_nt = now_ms() - t;

    t = now_ms();
    float* fresh = huge_buffer(n);
    for (std::size_t i = 0; i < n; i += 1024) fresh[i] = 0.0f;
    const double first_touch = now_ms() - t;
    std::free(fresh);

    std::printf("%39.1f %7.1f %8.1f %5.1f %9.1f %12.1f\n", read, copy_libc, copy_nt, copy_plain,
                write_nt, first_touch);
  }
  return 0;
}
