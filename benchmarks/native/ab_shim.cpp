// One resize of a freshly copied input, exported as plain C functions so
// that two builds of the core library can be loaded side by side by
// ab_resize.cpp and called in alternation.
//
//   c++ -O2 -std=c++17 -fPIC -shared -fvisibility=hidden -Isrc \
//       benchmarks/native/ab_shim.cpp \
//       -Wl,--whole-archive <build>/libvorelkan_core.a -Wl,--no-whole-archive \
//       -o /tmp/resize_a.so -lpthread
#include <cstring>
#include <ctime>

#include "cpu_features.hpp"
#include "cubic_passes.hpp"
#include "dpid.hpp"
#include "image.hpp"

namespace {
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The (rows, cols, 3) source copied into a prefaulted owned image, as the
// Python call does.
vorelkan::Image owned_copy(const float* src, unsigned long rows, unsigned long cols) {
  using namespace vorelkan;
  const std::size_t count = rows * cols * 3;
  FloatBuffer buffer = FloatBuffer::prefaulted(count);
  std::memcpy(buffer.data(), src, count * sizeof(float));
  Image image;
  image.buffer = std::move(buffer);
  image.extents = {rows, cols, 3};
  image.strides = {static_cast<std::int64_t>(cols * 3), 3, 1};
  return image;
}
}  // namespace

// The milliseconds of the bicubic resize alone, at the kernels of `level`.
extern "C" __attribute__((visibility("default"))) double run_resize(const float* src,
                                                                    unsigned long rows,
                                                                    unsigned long cols,
                                                                    unsigned long h,
                                                                    unsigned long w, int level) {
  using namespace vorelkan;
  Image image = owned_copy(src, rows, cols);
  const double start = now_ms();
  Image out = cubic_detail::cubic_resize_image_at(std::move(image), h, w, static_cast<SimdLevel>(level));
  return now_ms() - start;
}

// The same for the downscaler with exponent l, through the entry that the
// Python call uses, which always takes the widest kernels (level unused).
extern "C" __attribute__((visibility("default"))) double run_dpid(const float* src,
                                                                  unsigned long rows,
                                                                  unsigned long cols,
                                                                  unsigned long h, unsigned long w,
                                                                  int /*level*/, float l) {
  using namespace vorelkan;
  Image image = owned_copy(src, rows, cols);
  const double start = now_ms();
  Image out = dpid_downscale(std::move(image), h, w, l);
  return now_ms() - start;
}
