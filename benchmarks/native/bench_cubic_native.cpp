// Stage-by-stage timing of the bicubic resize outside the interpreter, to set
// beside the Python call: the prefaulted intake buffer, the copy into it, the
// resize itself (tables, passes, output first touch, freeing the input), and
// freeing the result; then, apart, the first touch of an output-sized buffer
// and the release of an input-sized one, which the resize contains.
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target bench_cubic_native
//   [VORELKAN_KERNEL_SET=avx2] build/bench_cubic_native [runs] [case]
// case: 1, 2 or 3 for one case alone; the kernel set is the best one here
// unless VORELKAN_KERNEL_SET names another.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image.hpp"
#include "cubic/cubic.hpp"
#include "kernel_choice.hpp"

namespace {

// The calling thread's processor time, page faults included: on a shared
// machine the wall clock also counts the time other processes hold the core.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
  }
};
double ms_since(double start) { return Clock::now() - start; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  const char* name;
  std::uint64_t rows, cols, h, w;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vorelkan;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const KernelSet& set = chosen_kernel_set();
  std::printf("kernels: %s, median of %d runs, thread processor time in ms\n", set.name, runs);
  const Case cases[] = {
      {"3840x2160x3 -> 1920x1080", 2160, 3840, 1080, 1920},
      {"3840x2160x3 -> 1037x583", 2160, 3840, 583, 1037},
      {"1920x1080x3 -> 3840x2160", 1080, 1920, 2160, 3840},
  };
  std::printf("%-26s %9s %9s %9s %9s %9s %9s %9s %9s\n", "case", "prefault", "copy", "resize",
              "min-rsz", "free-out", "sum", "out-fault", "in-free");
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int n = 0; n < 3; ++n) {
    if (only != 0 && only != n + 1) continue;
    const Case& c = cases[n];
    const std::size_t count = c.rows * c.cols * 3;
    std::vector<float> source(count);
    std::uint32_t state = 12345;
    for (float& v : source) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
    }
    // The intake: a prefaulted buffer, the copy, and the image over it.
    auto intake = [&](double* t_prefault, double* t_copy) {
      auto t0 = Clock::now();
      FloatBuffer storage = FloatBuffer::prefaulted(count);
      if (t_prefault != nullptr) *t_prefault = ms_since(t0);
      t0 = Clock::now();
      std::memcpy(storage.data(), source.data(), count * sizeof(float));
      if (t_copy != nullptr) *t_copy = ms_since(t0);
      Image image;
      image.buffer = std::move(storage);
      image.extents = {c.rows, c.cols, 3};
      image.strides = {static_cast<std::int64_t>(c.cols * 3), 3, 1};
      return image;
    };
    std::vector<double> prefault, copy, resize, warm, release, out_fault, in_free;
    for (int run = 0; run < runs + 1; ++run) {
      double t_prefault = 0, t_copy = 0;
      Image image = intake(&t_prefault, &t_copy);
      auto t0 = Clock::now();
      Image out = cubic::cubic_resize_image(std::move(image), c.h, c.w, set.cubic);
      const double t_resize = ms_since(t0);
      t0 = Clock::now();
      out = Image();
      const double t_free = ms_since(t0);
      // The same resize once more, for the run-to-run spread.
      Image image2 = intake(nullptr, nullptr);
      t0 = Clock::now();
      Image out2 = cubic::cubic_resize_image(std::move(image2), c.h, c.w, set.cubic);
      const double t_warm = ms_since(t0);
      // What the resize spends on its own memory: first touch of a result of
      // the output's size, and giving back an input of the input's size.
      t0 = Clock::now();
      FloatBuffer touched = FloatBuffer::prefaulted(c.h * c.w * 3);
      const double t_out_fault = ms_since(t0);
      FloatBuffer input_like = FloatBuffer::prefaulted(count);
      t0 = Clock::now();
      input_like.reset();
      const double t_in_free = ms_since(t0);
      if (run == 0) continue;  // warm-up
      out_fault.push_back(t_out_fault);
      in_free.push_back(t_in_free);
      prefault.push_back(t_prefault);
      copy.push_back(t_copy);
      resize.push_back(t_resize);
      warm.push_back(t_warm);
      warm.push_back(t_resize);
      release.push_back(t_free);
    }
    const double sum = median(prefault) + median(copy) + median(resize) + median(release);
    std::printf("%-26s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", c.name, median(prefault),
                median(copy), median(resize), *std::min_element(warm.begin(), warm.end()), median(release), sum, median(out_fault),
                median(in_free));
  }
  return 0;
}
