// Times the downscaler alone, without the interpreter or the intake copy, on
// the three 4K workloads of the comparison table (median of N runs), and
// serves as the driver for instruction counts under callgrind:
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target bench_dpid_native
//   [VORELKAN_KERNEL_SET=avx2] taskset -c 3 build/bench_dpid_native [runs] [case]
//   valgrind --tool=callgrind build/bench_dpid_native 1 <case>
//
// case: 0 = RGB l=0, 1 = RGB l=0.5, 2 = grey l=1, -1 (default) = all.  The
// kernel set is the best one here unless VORELKAN_KERNEL_SET names another.
// Each run resizes a fresh copy of the input through the entry, as a call
// does (the copy itself is not timed).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image.hpp"
#include "dpid/dpid.hpp"
#include "kernel_choice.hpp"

using namespace vorelkan;

namespace {

// A row-major image of seeded values in [0, 1).
Image random_image(std::vector<std::uint64_t> extents) {
  std::size_t count = 1;
  for (auto e : extents) count *= e;
  Image image;
  image.buffer = FloatBuffer::uninitialized(count);
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    image.buffer.data()[i] = static_cast<float>(state >> 8) / 16777216.0f;
  }
  image.extents = extents;
  image.strides.assign(extents.size(), 1);
  for (std::size_t a = extents.size() - 1; a-- > 0;) {
    image.strides[a] = image.strides[a + 1] * static_cast<std::int64_t>(extents[a + 1]);
  }
  return image;
}

Image copy_of(const Image& image) {
  Image copy;
  copy.buffer = FloatBuffer::prefaulted(image.buffer.size());
  std::memcpy(copy.buffer.data(), image.buffer.data(), image.buffer.size() * sizeof(float));
  copy.extents = image.extents;
  copy.strides = image.strides;
  return copy;
}

// Median milliseconds of f(input) over fresh copies of the input.
template <typename F>
double median_ms(int runs, const Image& input, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    Image copy = copy_of(input);
    const auto start = std::chrono::steady_clock::now();
    f(std::move(copy));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  const KernelSet& set = chosen_kernel_set();
  const Image rgb = random_image({2160, 3840, 3});
  const Image grey = random_image({2160, 3840});
  float sink = 0.0f;
  struct Case { const char* name; int kind; float l; };
  const Case cases[] = {{"rgb 3840x2160 -> 1920x1080 l=0", 0, 0.0f},
                        {"rgb 3840x2160 -> 1920x1080 l=0.5", 0, 0.5f},
                        {"grey 3840x2160 -> 960x540 l=1", 1, 1.0f}};
  for (int c = 0; c < 3; ++c) {
    if (only >= 0 && only != c) continue;
    const Case& k = cases[c];
    const bool colour = k.kind == 0;
    const double ms = median_ms(runs, colour ? rgb : grey, [&](Image input) {
      const Image out = dpid::dpid_downscale(std::move(input), colour ? 1080 : 540, colour ? 1920 : 960,
                                              k.l, set.dpid);
      sink += out.buffer.data()[12345];
    });
    std::printf("%-36s %-8s median %8.2f ms\n", k.name, set.name, ms);
  }
  return sink == 12345.0f;  // keeps the results alive
}
