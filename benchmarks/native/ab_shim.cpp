// One resize, exported as plain C functions so that two builds of the core
// library can be loaded side by side, by ab_resize.cpp or by
// benchmarks/versus.py (through ctypes, beside the peers), and called in
// alternation: the resize alone of a freshly copied input (run_*), or the
// module's whole call (call_*), in the module's flow.
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target ab_shim ab_resize
//   cp build/ab_shim.so /tmp/resize_a.so   (and the other build's as resize_b.so)
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "core/strided_copy.hpp"
#include "cubic/cubic.hpp"
#include "dpid/dpid.hpp"
#include "kernel_sets/kernel_set.hpp"

// This source is also built in earlier trees (benchmarks/versus.py), which
// may predate the in-place read: there every whole call copies, as their
// module did.
#if __has_include("core/direct_read.hpp")
#include "core/direct_read.hpp"
#define SHIM_HAS_DIRECT_READ 1
#endif

namespace {
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The (rows, cols, chans) source, or (rows, cols) for chans = 1, copied
// into a prefaulted owned image, as the Python call does.
vorelkan::Image owned_copy(const float* src, unsigned long rows, unsigned long cols,
                           unsigned long chans = 3) {
  using namespace vorelkan;
  const std::size_t count = rows * cols * chans;
  FloatBuffer buffer = FloatBuffer::prefaulted(count);
  std::memcpy(buffer.data(), src, count * sizeof(float));
  Image image;
  image.buffer = std::move(buffer);
  if (chans == 1) {
    image.extents = {rows, cols};
    image.strides = {static_cast<std::int64_t>(cols), 1};
  } else {
    image.extents = {rows, cols, chans};
    image.strides = {static_cast<std::int64_t>(cols * chans), static_cast<std::int64_t>(chans), 1};
  }
  return image;
}

// Level 0, 1, 2: the baseline, AVX2 or AVX-512 set; the best one where the
// build or processor has no such set.
const vorelkan::KernelSet& set_at(int level) {
  static const char* const kNames[] = {"baseline", "avx2", "avx512"};
  const vorelkan::KernelSet* set =
      level >= 0 && level < 3 ? vorelkan::find_kernel_set(kNames[level]) : nullptr;
  return set != nullptr && vorelkan::runs_here(*set) ? *set : vorelkan::best_kernel_set();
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
  Image out = cubic::cubic_resize_image(std::move(image), h, w, set_at(level).cubic);
  return now_ms() - start;
}

// The same for an input of `chans` channels (1: a 2-D image).
extern "C" __attribute__((visibility("default"))) double run_resize_channels(
    const float* src, unsigned long rows, unsigned long cols, unsigned long chans, unsigned long h,
    unsigned long w, int level) {
  using namespace vorelkan;
  Image image = owned_copy(src, rows, cols, chans);
  const double start = now_ms();
  Image out = cubic::cubic_resize_image(std::move(image), h, w, set_at(level).cubic);
  return now_ms() - start;
}

// The same for the downscaler with exponent l.
extern "C" __attribute__((visibility("default"))) double run_dpid(const float* src,
                                                                  unsigned long rows,
                                                                  unsigned long cols,
                                                                  unsigned long h, unsigned long w,
                                                                  int level, float l) {
  using namespace vorelkan;
  Image image = owned_copy(src, rows, cols);
  const double start = now_ms();
  Image out = dpid::dpid_downscale(std::move(image), h, w, l, set_at(level).dpid);
  return now_ms() - start;
}

// The same for an input of `chans` channels (1: a 2-D image).
extern "C" __attribute__((visibility("default"))) double run_dpid_channels(
    const float* src, unsigned long rows, unsigned long cols, unsigned long chans, unsigned long h,
    unsigned long w, int level, float l) {
  using namespace vorelkan;
  Image image = owned_copy(src, rows, cols, chans);
  const double start = now_ms();
  Image out = dpid::dpid_downscale(std::move(image), h, w, l, set_at(level).dpid);
  return now_ms() - start;
}

namespace {
std::vector<std::uint64_t> extents_of(unsigned long rows, unsigned long cols, unsigned long chans) {
  if (chans == 1) return {rows, cols};
  return {rows, cols, chans};
}

// The module's call without the interpreter: the intake buffer prefaulted
// (for an input of 2^18 elements or more, as the call does with the lock
// released), the copy of the caller's row-major array (what the call does
// with the lock held; its milliseconds go to *locked_ms), then the entry.
// The result is freed before returning, as the caller's array would be.
template <typename Entry>
void whole_call(const float* src, unsigned long rows, unsigned long cols, unsigned long chans,
                double* locked_ms, Entry&& entry) {
  using namespace vorelkan;
  StridedView view;
  view.data = reinterpret_cast<const char*>(src);
  view.extents = extents_of(rows, cols, chans);
  const std::int64_t pixel = static_cast<std::int64_t>(chans * 4);
  view.byte_strides = {static_cast<std::int64_t>(cols) * pixel, pixel};
  if (chans != 1) view.byte_strides.push_back(4);
  const std::size_t count = rows * cols * chans;
  FloatBuffer storage;
  if (count >= (std::size_t{1} << 18)) storage = FloatBuffer::prefaulted(count);
  const double start = now_ms();
  Image image = copy_to_image(view, std::move(storage));
  if (locked_ms != nullptr) *locked_ms = now_ms() - start;
  Image out = entry(std::move(image));
}

#if defined(SHIM_HAS_DIRECT_READ)
// The downscaler's offer as the module with the interpreter lock asks for
// it, in trees that say whether the call may read the input throughout
// (the module with the lock says no) and in those from before that.
template <typename... Args>
auto dpid_offer(Args&&... args)
    -> decltype(vorelkan::dpid::dpid_direct_read(std::forward<Args>(args)..., false)) {
  return vorelkan::dpid::dpid_direct_read(std::forward<Args>(args)..., false);
}
template <typename... Args>
auto dpid_offer(Args&&... args)
    -> decltype(vorelkan::dpid::dpid_direct_read(std::forward<Args>(args)...)) {
  return vorelkan::dpid::dpid_direct_read(std::forward<Args>(args)...);
}

// The module's call where it reads the input in place of the copy (from
// kDirectReadBytes of input, where the algorithm offers such a read): the
// result's memory made ready (with the lock released, in the module), then
// the read (with the lock held; its milliseconds go to *locked_ms).  False,
// having done nothing, where the module would copy.
template <typename Offer>
bool in_place_call(const float* src, unsigned long rows, unsigned long cols, unsigned long chans,
                   double* locked_ms, Offer&& offer) {
  using namespace vorelkan;
  if (std::size_t{rows} * cols * chans * sizeof(float) < kDirectReadBytes) return false;
  std::unique_ptr<DirectRead> direct = offer(extents_of(rows, cols, chans));
  if (!direct) return false;
  direct->prepare();
  const double start = now_ms();
  Image out = direct->run(src);
  if (locked_ms != nullptr) *locked_ms = now_ms() - start;
  return true;
}
#endif
}  // namespace

// The whole call of the bicubic resize (1 channel: a 2-D image).
extern "C" __attribute__((visibility("default"))) void call_cubic(
    const float* src, unsigned long rows, unsigned long cols, unsigned long chans, unsigned long h,
    unsigned long w, int level, double* locked_ms) {
  whole_call(src, rows, cols, chans, locked_ms, [&](vorelkan::Image image) {
    return vorelkan::cubic::cubic_resize_image(std::move(image), h, w, set_at(level).cubic);
  });
}

// The whole call of the downscaler with exponent l.
extern "C" __attribute__((visibility("default"))) void call_dpid(
    const float* src, unsigned long rows, unsigned long cols, unsigned long chans, unsigned long h,
    unsigned long w, int level, float l, double* locked_ms) {
#if defined(SHIM_HAS_DIRECT_READ)
  if (in_place_call(src, rows, cols, chans, locked_ms, [&](const std::vector<std::uint64_t>& extents) {
        return dpid_offer(extents, h, w, l, set_at(level).dpid);
      }))
    return;
#endif
  whole_call(src, rows, cols, chans, locked_ms, [&](vorelkan::Image image) {
    return vorelkan::dpid::dpid_downscale(std::move(image), h, w, l, set_at(level).dpid);
  });
}

// The name of the kernel set that `level` runs on this processor.
extern "C" __attribute__((visibility("default"))) const char* kernel_set_name(int level) {
  return set_at(level).name;
}
