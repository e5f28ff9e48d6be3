// Times the downscaler alone, without the interpreter or the intake copy, on
// the three 4K workloads of the comparison table (median of N runs), and
// serves as the driver for instruction counts under callgrind:
//
//   g++ -O2 -std=c++17 -Isrc tools/dpid_native_bench.cpp BUILD/libvorelkan_core.a -o dpid_bench
//   taskset -c 3 ./dpid_bench [runs] [case] [level]
//   valgrind --tool=callgrind ./dpid_bench 1 <case>
//
// case: 0 = RGB l=0, 1 = RGB l=0.5, 2 = grey l=1, -1 (default) = all.
// level: 0 baseline, 1 avx2, 2 avx512 (default: the widest available).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dpid.hpp"

using namespace vorelkan;

namespace {

template <typename Img, typename Ext>
Img random_image(const Ext& extents) {
  Img image = Img::uninitialized(extents);
  std::mt19937 rng(0);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::size_t count = 1;
  for (auto e : extents) count *= e;
  float* p = image.origin_ptr();
  for (std::size_t i = 0; i < count; ++i) p[i] = uniform(rng);
  return image;
}

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  const SimdLevel level = argc > 3 ? static_cast<SimdLevel>(std::atoi(argv[3])) : best_simd_level();
  if (!simd_level_available(level)) {
    std::fprintf(stderr, "level not available\n");
    return 2;
  }
  const Image3 rgb = random_image<Image3>(std::array<std::uint64_t, 3>{2160, 3840, 3});
  const Image2 grey = random_image<Image2>(std::array<std::uint64_t, 2>{2160, 3840});
  float sink = 0.0f;
  struct Case { const char* name; int kind; float l; };
  const Case cases[] = {{"rgb 3840x2160 -> 1920x1080 l=0", 0, 0.0f},
                        {"rgb 3840x2160 -> 1920x1080 l=0.5", 0, 0.5f},
                        {"grey 3840x2160 -> 960x540 l=1", 1, 1.0f}};
  for (int c = 0; c < 3; ++c) {
    if (only >= 0 && only != c) continue;
    const Case& k = cases[c];
    const double ms = median_ms(runs, [&] {
      if (k.kind == 0) {
        sink += dpid_3d(rgb, 1080, 1920, k.l, level).origin_ptr()[12345];
      } else {
        sink += dpid_2d(grey, 540, 960, k.l, level).origin_ptr()[12345];
      }
    });
    std::printf("%-36s %-8s median %8.2f ms\n", k.name, simd_level_name(level), ms);
  }
  return sink == 12345.0f;  // keeps the results alive
}
