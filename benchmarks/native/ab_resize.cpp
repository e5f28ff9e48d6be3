// Old against new on a shared, noisy machine: loads two builds of the shim
// (ab_shim.cpp) and calls them in alternation on the same input, so that
// both see the same background load.  Sequential runs of one build and then
// the other differed by 20-30 ms on the same code as the machine's memory
// traffic changed; alternating pairs do not.
//
//   (built with ab_shim: see ab_shim.cpp)
//   /tmp/ab_resize /tmp/resize_a.so /tmp/resize_b.so rows cols h w pairs [level [l [channels]]]
//
// With l given, the downscaler with that exponent; else the bicubic resize
// (an l of "-" for it when channels follow).  Channels: 3 unless given; 1
// is a 2-D image, which needs shims built since they took a channel count.
// With AB_EVICT_MIB=N in the environment, N MiB of other memory are read
// and written before every call, as a peer's call between two of ours
// would in versus.py, where the peers take their turns between ours.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

typedef double (*ResizeFn)(const float*, unsigned long, unsigned long, unsigned long,
                           unsigned long, int);
typedef double (*DpidFn)(const float*, unsigned long, unsigned long, unsigned long,
                         unsigned long, int, float);
typedef double (*ResizeChannelsFn)(const float*, unsigned long, unsigned long, unsigned long,
                                   unsigned long, unsigned long, int);
typedef double (*DpidChannelsFn)(const float*, unsigned long, unsigned long, unsigned long,
                                 unsigned long, unsigned long, int, float);

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s a.so b.so rows cols h w pairs [level [l [channels]]]\n", argv[0]);
    return 2;
  }
  ResizeFn resize[2];
  DpidFn dpid[2];
  ResizeChannelsFn resize_channels[2];
  DpidChannelsFn dpid_channels[2];
  for (int i = 0; i < 2; ++i) {
    void* library = dlopen(argv[1 + i], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    resize[i] = reinterpret_cast<ResizeFn>(dlsym(library, "run_resize"));
    dpid[i] = reinterpret_cast<DpidFn>(dlsym(library, "run_dpid"));
    resize_channels[i] = reinterpret_cast<ResizeChannelsFn>(dlsym(library, "run_resize_channels"));
    dpid_channels[i] = reinterpret_cast<DpidChannelsFn>(dlsym(library, "run_dpid_channels"));
    if (resize[i] == nullptr || dpid[i] == nullptr) {
      std::fprintf(stderr, "%s: no run_resize or run_dpid\n", argv[1 + i]);
      return 1;
    }
  }
  const unsigned long rows = std::atol(argv[3]), cols = std::atol(argv[4]);
  const unsigned long h = std::atol(argv[5]), w = std::atol(argv[6]);
  const int pairs = std::atoi(argv[7]);
  const int level = argc > 8 ? std::atoi(argv[8]) : 2;
  const bool downscaler = argc > 9 && std::strcmp(argv[9], "-") != 0;
  const float l = downscaler ? std::strtof(argv[9], nullptr) : 0.0f;
  const unsigned long chans = argc > 10 ? std::atol(argv[10]) : 3;
  for (int i = 0; i < 2 && chans != 3; ++i) {
    if (resize_channels[i] == nullptr || dpid_channels[i] == nullptr) {
      std::fprintf(stderr, "%s: no run_resize_channels or run_dpid_channels\n", argv[1 + i]);
      return 1;
    }
  }
  std::vector<float> source(rows * cols * chans);
  unsigned state = 1;
  for (float& v : source) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
  }
  auto run = [&](int i) {
    if (chans != 3) {
      return downscaler ? dpid_channels[i](source.data(), rows, cols, chans, h, w, level, l)
                        : resize_channels[i](source.data(), rows, cols, chans, h, w, level);
    }
    return downscaler ? dpid[i](source.data(), rows, cols, h, w, level, l)
                      : resize[i](source.data(), rows, cols, h, w, level);
  };
  // AB_EVICT_MIB (the head says why).
  const char* evict_mib = std::getenv("AB_EVICT_MIB");
  std::vector<float> evictor(evict_mib != nullptr ? std::atol(evict_mib) << 18 : 0);
  auto evict = [&] {
    for (std::size_t i = 0; i < evictor.size(); i += 16) evictor[i] = evictor[i] + 1.0f;
  };
  auto run_cold = [&](int i) {
    evict();
    return run(i);
  };
  std::vector<double> times[2];
  int b_faster = 0;
  for (int r = 0; r <= pairs; ++r) {  // the first pair warms up
    const double a = run_cold(0);
    const double b = run_cold(1);
    if (r == 0) continue;
    times[0].push_back(a);
    times[1].push_back(b);
    if (b < a) ++b_faster;
  }
  for (int i = 0; i < 2; ++i) {
    std::sort(times[i].begin(), times[i].end());
    std::printf("%s median %.4f ms  min %.4f ms\n", i ? "B" : "A", times[i][times[i].size() / 2],
                times[i][0]);
  }
  std::printf("B faster in %d of %d pairs\n", b_faster, pairs);
  return 0;
}
