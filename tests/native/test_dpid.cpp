// Native checks of the downscaler without the interpreter: worked results,
// failures, and strided inputs, on every kernel set this processor runs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "dpid/dpid.hpp"
#include "harness.hpp"
#include "kernel_sets/kernel_set.hpp"

using namespace vorelkan;

namespace {

// The kernel set the checks below run on.
const KernelSet* g_set = nullptr;

Image downscale(Image image, std::uint64_t h, std::uint64_t w, float l) {
  return dpid::dpid_downscale(std::move(image), h, w, l, g_set->dpid);
}

Image make_image(const std::vector<float>& values, std::vector<std::uint64_t> extents,
                 std::vector<std::int64_t> strides, std::int64_t origin) {
  Image image;
  image.buffer = FloatBuffer::uninitialized(values.size());
  if (!values.empty()) std::memcpy(image.buffer.data(), values.data(), values.size() * sizeof(float));
  image.extents = std::move(extents);
  image.strides = std::move(strides);
  image.origin = origin;
  return image;
}

std::vector<float> contents(const Image& image) {
  return std::vector<float>(image.buffer.data(), image.buffer.data() + image.buffer.size());
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::string failure_of(Image image, std::uint64_t h, std::uint64_t w) {
  try {
    downscale(std::move(image), h, w, 1.0f);
  } catch (const Failure& f) {
    return f.message();
  }
  return "<no failure>";
}

void box_to_one_pixel() {
  const std::vector<float> box = {0, 0, 0, 1};
  const struct {
    float l;
    float expected;
  } cases[] = {{0.0f, 0.25f}, {1.0f, 0.5f}, {2.0f, 0.75f}, {NAN, 0.25f}};
  for (const auto& c : cases) {
    Image out = downscale(make_image(box, {2, 2}, {2, 1}, 0), 1, 1, c.l);
    CHECK(out.extents == (std::vector<std::uint64_t>{1, 1}));
    CHECK(out.buffer.size() == 1 && out.buffer.data()[0] == c.expected);
  }
}

void failures_reach_the_caller() {
  CHECK(failure_of(make_image(std::vector<float>(4, 1.0f), {2, 2, 1}, {2, 1, 1}, 0), 1, 1) ==
        std::string(dpid::kIndexOutOfBounds) + ": channel 1 of an image with 1 channel");
  CHECK(failure_of(make_image(std::vector<float>(4, 1.0f), {1, 2, 2, 1}, {4, 2, 1, 1}, 0), 1, 1) ==
        kIncompatibleShapes);
  CHECK(failure_of(make_image(std::vector<float>(4, 1.0f), {2, 2}, {2, 1}, 0), 0,
                   std::uint64_t{1} << 63)
            .find("ShapeError") == 0);
  // Nothing is read for an empty result, so one channel is no failure then.
  Image empty = downscale(make_image(std::vector<float>(4, 1.0f), {2, 2, 1}, {2, 1, 1}, 0),
                               0, 5, 1.0f);
  CHECK(empty.extents == (std::vector<std::uint64_t>{0, 5, 3}) && empty.buffer.size() == 0);
}

void strides_do_not_change_bits() {
  // An image stored row-major, and the same image with rows and columns
  // reversed in memory and the channels spread apart: a non-integer step,
  // and whole reduction factors (the row-major one then takes the pass for
  // whole cells, the other the general one).
  const struct {
    std::uint64_t H, W, C, h, w;
  } shapes[] = {{5, 7, 4, 2, 3}, {4, 6, 3, 2, 3}, {6, 40, 4, 2, 20}, {6, 36, 1, 3, 12}};
  for (const auto& sh : shapes) {
    const std::uint64_t H = sh.H, W = sh.W, C = sh.C;
    harness::Random random(12345);
    std::vector<float> plain = random.values(H * W * C, false, -1.0f, 1.0f);
    plain[17] = INFINITY;
    plain[5] = -0.0f;
    std::vector<float> strided(H * W * C);
    for (std::uint64_t i = 0; i < H; ++i)
      for (std::uint64_t j = 0; j < W; ++j)
        for (std::uint64_t c = 0; c < C; ++c)
          strided[c * H * W + (H - 1 - i) * W + (W - 1 - j)] = plain[(i * W + j) * C + c];
    const std::int64_t sH = static_cast<std::int64_t>(W), sC = static_cast<std::int64_t>(H * W);
    const std::int64_t origin = static_cast<std::int64_t>(H * W - 1);
    for (float l : {0.0f, 0.5f, -1.0f}) {
      Image a = C == 1 ? downscale(make_image(plain, {H, W}, {sH, 1}, 0), sh.h, sh.w, l)
                       : downscale(make_image(plain, {H, W, C}, {static_cast<std::int64_t>(W * C),
                                                                 static_cast<std::int64_t>(C), 1},
                                              0),
                                   sh.h, sh.w, l);
      Image b = C == 1 ? downscale(make_image(strided, {H, W}, {-sH, -1}, origin), sh.h, sh.w, l)
                       : downscale(make_image(strided, {H, W, C}, {-sH, -1, sC}, origin), sh.h,
                                   sh.w, l);
      ++harness::compared;
      if (!same_bits(contents(a), contents(b))) {
        std::fprintf(stderr, "strides change bits: %llux%llux%llu -> %llux%llu, l = %g\n",
                     static_cast<unsigned long long>(H), static_cast<unsigned long long>(W),
                     static_cast<unsigned long long>(C), static_cast<unsigned long long>(sh.h),
                     static_cast<unsigned long long>(sh.w), static_cast<double>(l));
        ++harness::failures;
      }
    }
  }
}

// Interleaved channels (column stride 3 or 4, channel stride 1) take a path
// of their own that loads a pixel's channels together; the same values with
// the channels spread apart take the general one.  Every shape class must
// agree bit for bit, NaN payloads included: halving, a non-integer step,
// equal sizes, enlarging, groups of output columns that reach the last
// input column, and special values among the pixels.
void interleaved_matches_spread_channels() {
  const struct {
    std::uint64_t H, W, C, h, w;
  } shapes[] = {{9, 34, 3, 4, 17}, {11, 40, 4, 5, 13}, {7, 23, 3, 7, 23},
                {6, 50, 3, 3, 9},  {5, 9, 3, 10, 18},  {4, 2, 3, 2, 1},
                {3, 13, 4, 2, 12}};
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 1e-40f, -3e-39f};
  harness::Random random(777);
  for (const auto& sh : shapes) {
    std::vector<float> plain = random.values(sh.H * sh.W * sh.C, false, 0.0f, 1.0f);
    for (std::size_t k = 0; k < plain.size(); k += 29) plain[k] = specials[(k / 29) % 7];
    std::vector<float> spread(plain.size());
    const std::uint64_t HW = sh.H * sh.W;
    for (std::uint64_t i = 0; i < sh.H; ++i)
      for (std::uint64_t j = 0; j < sh.W; ++j)
        for (std::uint64_t c = 0; c < sh.C; ++c)
          spread[c * HW + i * sh.W + j] = plain[(i * sh.W + j) * sh.C + c];
    for (float l : {0.0f, -0.0f, 0.5f, 1.0f, 0.7f, -1.0f, NAN}) {
      Image a = downscale(
          make_image(plain, {sh.H, sh.W, sh.C},
                     {static_cast<std::int64_t>(sh.W * sh.C), static_cast<std::int64_t>(sh.C), 1}, 0),
          sh.h, sh.w, l);
      Image b = downscale(
          make_image(spread, {sh.H, sh.W, sh.C},
                     {static_cast<std::int64_t>(sh.W), 1, static_cast<std::int64_t>(HW)}, 0),
          sh.h, sh.w, l);
      ++harness::compared;
      if (!same_bits(contents(a), contents(b))) {
        std::fprintf(stderr, "interleaved differs: %llux%llux%llu -> %llux%llu, l = %g\n",
                     static_cast<unsigned long long>(sh.H), static_cast<unsigned long long>(sh.W),
                     static_cast<unsigned long long>(sh.C), static_cast<unsigned long long>(sh.h),
                     static_cast<unsigned long long>(sh.w), static_cast<double>(l));
        ++harness::failures;
      }
    }
  }
}

}  // namespace

int main() {
  for (const KernelSet* set : harness::sets_under_test()) {
    g_set = set;
    box_to_one_pixel();
    failures_reach_the_caller();
    strides_do_not_change_bits();
    interleaved_matches_spread_channels();
  }
  return harness::finish("test_dpid");
}
