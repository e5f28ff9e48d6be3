// What the bicubic column pass's strip fill would cost if the intake copy
// made it.  Four figures, taking their turns in every round:
// - the caller's (rows, cols, 3) array copied row-major, as the call does
//   with the interpreter lock held;
// - the same array written straight into the column pass's strips of
//   eight rows, all of them, by the kernel set's strip fill;
// - the fill from a row-major copy just made, each strip over the last,
//   as the column pass does today after the copy;
// - a plain read of a copy just made (its floats summed), the floor of any
//   pass that reads the copy once more.
// Before every figure, other memory is read and written, as the peers'
// calls do between ours in versus.py, so that each starts with the caches
// holding someone else's lines.  Medians in ms.
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target strip_copy
//   [VORELKAN_KERNEL_SET=avx2] build/strip_copy [rows cols [rounds [evict_mib]]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cubic/kernels.hpp"
#include "kernel_choice.hpp"

namespace {

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every strip of eight rows (the last one shorter) of the dense rows at
// `rows`, `cols` pixels of three floats each: one after another at
// `strips`, or each over the last where `reuse` (as the column pass fills
// one strip at a time).
void fill_strips(const vorelkan::cubic::CubicKernels& kernels, const float* rows,
                 std::size_t count, std::size_t cols, float* strips, bool reuse) {
  constexpr std::size_t kRows = vorelkan::cubic::kStripRowsColour;
  constexpr std::size_t kLanes = 3 * kRows;
  const float* row[kRows];
  for (std::size_t r0 = 0; r0 < count; r0 += kRows) {
    const std::size_t n = std::min(kRows, count - r0);
    for (std::size_t b = 0; b < n; ++b) row[b] = rows + (r0 + b) * cols * 3;
    kernels.gather3(row, n, cols, kLanes, strips + (reuse ? 0 : r0 / kRows * cols * kLanes));
  }
}

// The sum of the floats, eight lanes a step, so that every byte is loaded.
float read_all(const float* data, std::size_t floats) {
  float lane[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= floats; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lane[k] = lane[k] + data[i + k];
  }
  for (; i < floats; ++i) lane[0] = lane[0] + data[i];
  float sum = 0.0f;
  for (float v : lane) sum = sum + v;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t cols = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::size_t evict_mib = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8;
  const vorelkan::KernelSet& set = chosen_kernel_set();
  const std::size_t floats = rows * cols * 3;
  constexpr std::size_t kRows = vorelkan::cubic::kStripRowsColour;
  const std::size_t strip_floats = (rows + kRows - 1) / kRows * cols * 3 * kRows;
  std::vector<float> caller(floats), copy(floats), strips(strip_floats), other(evict_mib << 18);
  for (std::size_t i = 0; i < floats; ++i) caller[i] = static_cast<float>(i % 977) * 0.25f;
  auto evict = [&] {
    for (std::size_t i = 0; i < other.size(); i += 16) other[i] = other[i] + 1.0f;
  };
  std::vector<double> copied, into_strips, fill_after_copy, read_after_copy;
  volatile float sink = 0.0f;
  for (int r = 0; r <= rounds; ++r) {  // the first round warms up
    evict();
    double start = now_ms();
    std::memcpy(copy.data(), caller.data(), floats * sizeof(float));
    const double a = now_ms() - start;
    evict();
    start = now_ms();
    fill_strips(set.cubic, caller.data(), rows, cols, strips.data(), false);
    const double b = now_ms() - start;
    evict();
    std::memcpy(copy.data(), caller.data(), floats * sizeof(float));
    start = now_ms();
    fill_strips(set.cubic, copy.data(), rows, cols, strips.data(), true);
    const double c = now_ms() - start;
    evict();
    std::memcpy(copy.data(), caller.data(), floats * sizeof(float));
    start = now_ms();
    sink = sink + read_all(copy.data(), floats);
    const double d = now_ms() - start;
    if (r == 0) continue;
    read_after_copy.push_back(d);
    copied.push_back(a);
    into_strips.push_back(b);
    fill_after_copy.push_back(c);
  }
  std::printf("kernels %s, %zux%zux3 float32, %d rounds, %zu MiB evicted before each figure\n",
              set.name, rows, cols, rounds, evict_mib);
  std::printf("row-major copy of the caller's array     %.4f ms\n", median(copied));
  std::printf("the caller's array straight into strips  %.4f ms\n", median(into_strips));
  std::printf("strip fill from the copy just made       %.4f ms\n", median(fill_after_copy));
  std::printf("plain read of the copy just made         %.4f ms\n", median(read_after_copy));
  return 0;
}
