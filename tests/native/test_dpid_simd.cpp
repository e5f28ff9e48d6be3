// Every kernel set of the downscaler that this processor runs gives the
// bits of a plain scalar rendition, one output pixel at a time, on data with NaN, infinities, -0
// and subnormals.  The shapes reach every lane position of a column group,
// groups that end at the last input column, footprints of one, two and
// three cells, enlarging, footprints too large for one batch of powers,
// rows with too many cells to keep from the mean pass for the weighted one,
// and whole reduction factors, where every coverage is exactly 1; and the
// whole-cell pass for l = +-0 run on the input's own memory.
#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dpid/dpid.hpp"
#include "harness.hpp"
#include "kernel_sets/kernel_set.hpp"

using namespace vorelkan;

namespace {

using harness::agrees;

// Row-major pixels of NC used channels, stored with `stored` channels.
struct Picture {
  std::uint64_t rows, cols, stored;
  std::vector<float> data;
  float at(std::uint64_t i, std::uint64_t j, int c) const { return data[(i * cols + j) * stored + c]; }
};

float fmin_(float a, float b) { return b < a ? b : a; }
float fmax_(float a, float b) { return a < b ? b : a; }

struct Footprint {
  float p0, p1;
  std::uint64_t first, end;
};

Footprint footprint(std::uint64_t n, float step, std::uint64_t length) {
  Footprint f;
  f.p0 = static_cast<float>(n) * step;
  f.p1 = step + f.p0;
  f.first = static_cast<std::uint64_t>(std::floor(f.p0));
  f.end = static_cast<std::uint64_t>(fmin_(std::ceil(f.p1), static_cast<float>(length)));
  return f;
}

float start_factor(std::uint64_t k, const Footprint& f) {
  return fmin_(1.0f - fmax_(f.p0 - static_cast<float>(k), 0.0f), 1.0f);
}
float end_factor(std::uint64_t k, const Footprint& f) {
  return fmin_(1.0f - fmax_(static_cast<float>(k + 1) - f.p1, 0.0f), 1.0f);
}

// The downscaler written the obvious way, for NC = 1 or 3 channels.
template <int NC>
std::vector<float> scalar_dpid(const Picture& in, std::uint64_t h, std::uint64_t w, float l) {
  const float sy = static_cast<float>(in.rows) / static_cast<float>(h);
  const float sx = static_cast<float>(in.cols) / static_cast<float>(w);
  // f(cov, i, j) over the footprint of (y, x), rows outer.
  auto cells = [&](std::uint64_t y, std::uint64_t x, auto&& f) {
    const Footprint fy = footprint(y, sy, in.rows), fx = footprint(x, sx, in.cols);
    for (std::uint64_t i = fy.first; i < fy.end; ++i) {
      for (std::uint64_t j = fx.first; j < fx.end; ++j) {
        f(((start_factor(j, fx) * end_factor(j, fx)) * start_factor(i, fy)) * end_factor(i, fy), i, j);
      }
    }
  };
  auto mean = [&](std::uint64_t y, std::uint64_t x, int c) {
    float s = 0.0f, t = 0.0f;
    cells(y, x, [&](float cov, std::uint64_t i, std::uint64_t j) {
      s = s + cov;
      t = t + cov * in.at(i, j, c);
    });
    return (1.0f / fmax_(s, 1.1920929e-7f)) * t;
  };
  const float kernel[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
  std::vector<float> out(h * w * NC);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      float g[NC];
      for (int c = 0; c < NC; ++c) {
        float blend = 0.0f;
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 3; ++dx) {
            const std::uint64_t r = y + dy == 0 ? 0 : y + dy - 1 < h ? y + dy - 1 : h - 1;
            const std::uint64_t q = x + dx == 0 ? 0 : x + dx - 1 < w ? x + dx - 1 : w - 1;
            blend = blend + mean(r, q, c) * kernel[dy][dx];
          }
        }
        g[c] = (1.0f / 16.0f) * blend;
      }
      float a = 0.0f, b[NC] = {};
      cells(y, x, [&](float cov, std::uint64_t i, std::uint64_t j) {
        float weight = cov;
        if (l != 0.0f) {
          float d;
          if (NC == 1) {
            d = std::fabs(g[0] - in.at(i, j, 0));
          } else {
            const float d0 = g[0] - in.at(i, j, 0), d1 = g[1] - in.at(i, j, 1),
                        d2 = g[2] - in.at(i, j, 2);
            d = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
          }
          weight = ::powf(d, l) * cov;
        }
        a = a + weight;
        for (int c = 0; c < NC; ++c) b[c] = b[c] + in.at(i, j, c) * weight;
      });
      for (int c = 0; c < NC; ++c) out[(y * w + x) * NC + c] = a > 0.0f ? b[c] / a : g[c];
    }
  }
  return out;
}

// The picture as an owned image: interleaved, or with its channels spread
// into planes (the general channel stride).  With pages of its own, as a
// large intake has, the entry may write the result over it; a heap buffer
// it never writes over.
Image as_image(const Picture& p, bool planar, bool own_pages) {
  Image image;
  image.buffer = own_pages ? FloatBuffer::own_pages(p.data.size()) : FloatBuffer::uninitialized(p.data.size());
  const std::uint64_t plane = p.rows * p.cols;
  for (std::uint64_t k = 0; k < p.data.size(); ++k) {
    const std::uint64_t pixel = k / p.stored, c = k % p.stored;
    image.buffer.data()[planar ? c * plane + pixel : k] = p.data[k];
  }
  const auto s = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  if (p.stored == 1 && !planar) {
    image.extents = {p.rows, p.cols};
    image.strides = {s(p.cols), 1};
  } else {
    image.extents = {p.rows, p.cols, p.stored};
    image.strides = planar ? std::vector<std::int64_t>{s(p.cols), 1, s(plane)}
                           : std::vector<std::int64_t>{s(p.cols * p.stored), s(p.stored), 1};
  }
  image.origin = 0;
  return image;
}

void every_set_matches_the_scalar_rendition() {
  const struct {
    std::uint64_t H, W, C, h, w;
    bool specials = true;  // NaN and the like among the pixels
  } shapes[] = {
      {6, 70, 3, 3, 35},   // halving; the last group is partial at every width
      {4, 64, 3, 2, 32},   // whole groups only, the last one ending at the last column
      {4, 3000, 3, 2, 1500},  // rows of several batches of powers
      {5, 57, 1, 2, 19},   // three cells per output column, grey
      {6, 72, 1, 3, 36},   // grey halved: a row's cells are whole vectors
      {8, 160, 1, 2, 40},  // grey quartered
      {7, 33, 4, 7, 33},   // equal sizes, a fourth channel that takes no part
      {3, 20, 3, 6, 41},   // enlarging
      {9, 49, 1, 4, 17},   // non-integer steps, grey
      {80, 90, 3, 1, 2},   // footprints too large for one batch of powers
      {40, 4000, 3, 2, 2000},  // too many cells per row to keep between the passes
      // Narrow inputs widened: the result, written over the input, would
      // run ahead of the rows still to be read, were the entry to allow it.
      // Every output reads so many pixels that one NaN would hide that.
      {440, 100, 3, 2, 400, false},
      {600, 4, 3, 1, 64, false},
      {2, 3, 3, 1, 1},
      // Whole reduction factors, where every coverage is 1: reductions by
      // 2, 3 and 4 (each footprint's sums in two or four vectors), a
      // fourth channel, footprints that divide by a power of two and by
      // other counts, rows whose last pixels end a vector part-way, one
      // row or column per footprint, and footprints too wide for the
      // vectors or for the whole-cell pass at all.
      {6, 96, 3, 3, 48},
      {9, 99, 3, 3, 33},
      {8, 200, 3, 2, 50},
      {4, 70, 4, 2, 35},
      {6, 57, 4, 2, 19},
      {5, 100, 1, 5, 20},
      {3, 51, 1, 1, 17},
      {4, 40, 1, 2, 40},
      {3, 40, 3, 3, 20},
      {2, 1000, 3, 1, 20},
  };
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 1e-40f, -3e-39f, 1e30f};
  const float exponents[] = {0.0f, -0.0f, 0.5f, 1.0f, 2.0f, 0.3f, -1.0f, NAN};
  harness::Random random(2024);
  for (const auto& sh : shapes) {
    Picture p{sh.H, sh.W, sh.C, random.values(sh.H * sh.W * sh.C, false, 0.0f, 1.0f)};
    for (std::size_t k = 5; sh.specials && k < p.data.size(); k += 37) {
      p.data[k] = specials[(k / 37) % 8];
    }
    for (float l : exponents) {
      auto report = [&](const char* path) {
        std::fprintf(stderr, "%s: %llux%llux%llu -> %llux%llu, l = %g\n", path,
                     static_cast<unsigned long long>(sh.H), static_cast<unsigned long long>(sh.W),
                     static_cast<unsigned long long>(sh.C), static_cast<unsigned long long>(sh.h),
                     static_cast<unsigned long long>(sh.w), static_cast<double>(l));
        ++harness::failures;
      };
      const std::vector<float> expected =
          sh.C == 1 ? scalar_dpid<1>(p, sh.h, sh.w, l) : scalar_dpid<3>(p, sh.h, sh.w, l);
      struct Layout {
        bool planar, own_pages;
        const char* name;
      };
      const Layout layouts[] = {{false, true, "interleaved, written over"},
                                {false, false, "interleaved"},
                                {true, true, "planar"}};
      for (const KernelSet* set : harness::sets_under_test()) {
        for (const Layout& layout : layouts) {
          if (layout.planar && sh.C == 1) continue;
          Image result = dpid::dpid_downscale(as_image(p, layout.planar, layout.own_pages), sh.h,
                                              sh.w, l, set->dpid);
          ++harness::compared;
          if (result.buffer.size() != expected.size() ||
              !agrees(result.buffer.data(), expected.data(), expected.size(), set->name)) {
            report(layout.name);
          }
        }
        // Read in place of the copy: offered exactly for l = +-0 with whole
        // reduction factors and footprint rows the whole-cell pass takes;
        // and where the call may read the input throughout, for every
        // other l of a reduction, through a ring of input rows.
        const std::vector<std::uint64_t> extents =
            sh.C == 1 ? std::vector<std::uint64_t>{sh.H, sh.W}
                      : std::vector<std::uint64_t>{sh.H, sh.W, sh.C};
        const std::uint64_t fx = sh.W / sh.w;
        const bool reduction = sh.h <= sh.H && sh.w <= sh.W;
        const bool whole = reduction && sh.H % sh.h == 0 && sh.W % sh.w == 0;
        for (const bool whole_call : {false, true}) {
          const bool offer = l == 0.0f ? whole && fx * sh.C <= 64 : whole_call && reduction;
          std::unique_ptr<DirectRead> direct =
              dpid::dpid_direct_read(extents, sh.h, sh.w, l, set->dpid, whole_call);
          CHECK((direct != nullptr) == offer);
          if (!direct) continue;
          direct->prepare();
          const Image result = direct->run(p.data.data());
          ++harness::compared;
          const std::vector<std::int64_t> row_major =
              sh.C == 1 ? std::vector<std::int64_t>{static_cast<std::int64_t>(sh.w), 1}
                        : std::vector<std::int64_t>{static_cast<std::int64_t>(sh.w * 3), 3, 1};
          if (result.strides != row_major || result.buffer.size() != expected.size() ||
              !agrees(result.buffer.data(), expected.data(), expected.size(), set->name)) {
            report(l == 0.0f ? "read in place" : "rows through a ring");
          }
        }
      }
    }
  }
}

}  // namespace

int main() {
  every_set_matches_the_scalar_rendition();
  return harness::finish("test_dpid_simd");
}
