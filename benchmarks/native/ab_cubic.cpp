// Old against new on a shared, noisy machine: loads two builds of the shim
// (ab_cubic_shim.cpp) and calls them in alternation on the same input, so
// that both see the same background load.  Sequential runs of one build and
// then the other differed by 20-30 ms on the same code as the machine's
// memory traffic changed; alternating pairs do not.
//
//   c++ -O2 benchmarks/native/ab_cubic.cpp -o /tmp/ab_cubic -ldl
//   /tmp/ab_cubic /tmp/cubic_a.so /tmp/cubic_b.so rows cols h w pairs [level]
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

typedef double (*ResizeFn)(const float*, unsigned long, unsigned long, unsigned long,
                           unsigned long, int);

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s a.so b.so rows cols h w pairs [level]\n", argv[0]);
    return 2;
  }
  ResizeFn resize[2];
  for (int i = 0; i < 2; ++i) {
    void* library = dlopen(argv[1 + i], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    resize[i] = reinterpret_cast<ResizeFn>(dlsym(library, "run_resize"));
    if (resize[i] == nullptr) {
      std::fprintf(stderr, "%s: no run_resize\n", argv[1 + i]);
      return 1;
    }
  }
  const unsigned long rows = std::atol(argv[3]), cols = std::atol(argv[4]);
  const unsigned long h = std::atol(argv[5]), w = std::atol(argv[6]);
  const int pairs = std::atoi(argv[7]);
  const int level = argc > 8 ? std::atoi(argv[8]) : 2;
  std::vector<float> source(rows * cols * 3);
  unsigned state = 1;
  for (float& v : source) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
  }
  std::vector<double> times[2];
  int b_faster = 0;
  for (int r = 0; r <= pairs; ++r) {  // the first pair warms up
    const double a = resize[0](source.data(), rows, cols, h, w, level);
    const double b = resize[1](source.data(), rows, cols, h, w, level);
    if (r == 0) continue;
    times[0].push_back(a);
    times[1].push_back(b);
    if (b < a) ++b_faster;
  }
  for (int i = 0; i < 2; ++i) {
    std::sort(times[i].begin(), times[i].end());
    std::printf("%s median %.2f ms  min %.2f ms\n", i ? "B" : "A", times[i][times[i].size() / 2],
                times[i][0]);
  }
  std::printf("B faster in %d of %d pairs\n", b_faster, pairs);
  return 0;
}
