// The downscaler's rows that sum without powers: the footprint means of an
// output row, its guidance values, and the output row for l = +-0.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include "dpid/pixels_body.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;

// Whether group g halves three interleaved channels: two cells per lane,
// lane k's first at 6k floats from lane 0's, and a next pixel after each,
// so that load_rgb_stepped<6> reads every cell.  On AVX-512 and NEON the
// traversal has loads of its own for these groups.
template <int NC, bool Whole, typename Px>
inline bool halving_rgb_group(const Px& px, const GroupView& groups, size_t g) {
#if defined(VORELKAN_TARGET_AVX512) || defined(VORELKAN_TARGET_NEON)
  (void)px, (void)groups, (void)g;
  return false;
#else
  if constexpr (NC == 3 && Whole && Px::kUnitChannelStride) {
    return px.col_stride >= 3 && groups.has_next[g] != 0 && groups.lane_step[g] == 6 &&
           groups.begin[g + 1] - groups.begin[g] == 2;
  } else {
    (void)px, (void)groups, (void)g;
    return false;
  }
#endif
}

// The value sums of a halving colour group (halving_rgb_group) over the
// footprint rows of output row r, in the traversal's order (rows outer, the
// two cells inner), with the lane values kept as mean_row keeps them: the
// same loads and sums as the traversal, without its choice of loads at
// every cell, which took a third of the mean pass.
template <typename Px>
inline void halving_rgb_sums(const Px& px, const AxisView& rows, size_t r,
                             const GroupView& groups, size_t g, FloatV t[3], FloatV*& kept) {
  const size_t rb = rows.begin[r];
  const size_t re = rows.begin[r + 1];
  const std::uint64_t row0 = rows.first[r];
  const int64_t first = groups.offset[L * groups.begin[g]];
  const int64_t second = groups.offset[L * (groups.begin[g] + 1)];
  for (size_t ti = rb; ti < re; ++ti) {
    const float* row = px.origin + px.offset(row0 + (ti - rb), 0);
    FloatV a[3];
    FloatV b[3];
    load_rgb_stepped<6>(row + first, 6, a);
    load_rgb_stepped<6>(row + second, 6, b);
    if (kept != nullptr) {
      for (int c = 0; c < 3; ++c) *kept++ = a[c];
      for (int c = 0; c < 3; ++c) *kept++ = b[c];
    }
    for (int c = 0; c < 3; ++c) t[c] = t[c] + a[c];
    for (int c = 0; c < 3; ++c) t[c] = t[c] + b[c];
  }
}

// Footprint means of output row r for every column, channel by channel:
// means[c * w + x] (none where `means` is null).  When `sums` is given, also
// keeps the coverage sum S and the value sums T of each footprint as
// sums[x * (NC + 1)] = S, then T[0..NC).
// When `kept` is given, the lane values of every cell go there as well, NC
// vectors per cell in traversal order, group after group.
// Whole: every footprint covers whole cells (job.whole_rows and whole_cols),
// so every coverage is exactly 1, each cov * value is the value and S is the
// cell count, `whole_sum`: the products by 1 are left out.
// Kept out of line: inlined into the pass's row loop it runs about 3%
// slower at 4K.
template <int NC, bool Whole, typename Px>
__attribute__((noinline)) VORELKAN_KERNEL_ENTRY void mean_row(const Px& px, const AxisView& rows, size_t r,
                                        const GroupView& groups, size_t w, float whole_sum,
                                        float* means, float* sums, FloatV* kept) {
  for (size_t g = 0; g < groups.count; ++g) {
    FloatV s = {};
    FloatV t[NC];
    for (int c = 0; c < NC; ++c) t[c] = FloatV{};
    if constexpr (Whole) {
      // Lanes past the row's last column have no cells; their sums are
      // never stored.
      s = splat(whole_sum);
      bool summed = false;
      if constexpr (NC == 3) {
        summed = halving_rgb_group<NC, Whole>(px, groups, g);
        if (summed) halving_rgb_sums(px, rows, r, groups, g, t, kept);
      }
      if (!summed) {
        for_each_group_cell<NC, false>(px, rows, r, groups, g, [&](size_t, const FloatV* v) {
          if (kept != nullptr) {
            for (int c = 0; c < NC; ++c) *kept++ = v[c];
          }
          for (int c = 0; c < NC; ++c) t[c] = t[c] + v[c];  // T[c] += 1 * value
        });
      }
    } else {
      for_each_group_cell<NC, true>(px, rows, r, groups, g,
                                    [&](size_t, const FloatV* v, FloatV cov) {
                                      if (kept != nullptr) {
                                        for (int c = 0; c < NC; ++c) *kept++ = v[c];
                                      }
                                      s = s + cov;
                                      // T[c] += cov * value, per lane
                                      for (int c = 0; c < NC; ++c) t[c] = t[c] + cov * v[c];
                                    });
    }
    const size_t x0 = L * g;
    if (means != nullptr) {
      // Reciprocal of max(S, floor) first, then the product: not t / s.
      const FloatV floor = splat(kMeanFloor);
      const FloatV recip = splat(1.0f) / (s < floor ? floor : s);
      for (int c = 0; c < NC; ++c) {
        const FloatV m = recip * t[c];
        if (x0 + L <= w) {
          std::memcpy(means + c * w + x0, &m, sizeof m);
        } else {
          for (size_t k = 0; x0 + k < w; ++k) means[c * w + x0 + k] = m[k];
        }
      }
    }
    if (sums == nullptr) continue;
    if (x0 + L < w) {
      // Whole group, not the row's last: the lanes go out through
      // transposes; for three channels each pixel's store of four floats
      // spills one into the next pixel, which is written after it.
      if constexpr (NC == 3) {
        store_pixels(s, t[0], t[1], t[2], sums + x0 * 4, 4);
      } else {
        store_pairs(s, t[0], sums + x0 * 2);
      }
      continue;
    }
    for (size_t k = 0; k < L && x0 + k < w; ++k) {
      float* out = sums + (x0 + k) * (NC + 1);
      out[0] = s[k];
      for (int c = 0; c < NC; ++c) out[1 + c] = t[c][k];
    }
  }
}

// Guidance value of output pixel x of one channel's row, from that
// channel's means in the rows above, at and below it (already clamped to
// the grid).
inline float guidance_pixel(const float* const neighbour_rows[3], size_t w, float recip_kernel_sum,
                            size_t x) {
  const size_t cols[3] = {x == 0 ? 0 : x - 1, x, x + 1 < w ? x + 1 : w - 1};
  // Nine terms in row-major kernel order, starting from +0.
  float blend = 0.0f;
  for (int dy = 0; dy < 3; ++dy) {
    for (int dx = 0; dx < 3; ++dx) {
      blend = blend + neighbour_rows[dy][cols[dx]] * kGuidanceKernel[dy][dx];
    }
  }
  return recip_kernel_sum * blend;
}

// Guidance values of a row, channel by channel: guide[c * w + x], from the
// means of the rows above, at and below it, laid out the same way.
template <int NC>
VORELKAN_KERNEL_ENTRY void guidance_row(const float* const neighbour_rows[3], size_t w, float recip_kernel_sum,
                  float* guide) {
  for (int c = 0; c < NC; ++c) {
    const float* const rows[3] = {neighbour_rows[0] + c * w, neighbour_rows[1] + c * w,
                                  neighbour_rows[2] + c * w};
    float* to = guide + c * w;
    to[0] = guidance_pixel(rows, w, recip_kernel_sum, 0);
    if (w < 2) continue;
    // Away from the left and right edges the neighbours of element x are
    // x - 1, x and x + 1, so the row is one stencil, which the compiler
    // can vectorise without changing any element's sequence of operations
    // (same nine terms, same order as guidance_pixel).
    const float* up = rows[0];
    const float* mid = rows[1];
    const float* down = rows[2];
    for (size_t x = 1; x + 1 < w; ++x) {
      float blend = 0.0f;
      blend = blend + up[x - 1] * kGuidanceKernel[0][0];
      blend = blend + up[x] * kGuidanceKernel[0][1];
      blend = blend + up[x + 1] * kGuidanceKernel[0][2];
      blend = blend + mid[x - 1] * kGuidanceKernel[1][0];
      blend = blend + mid[x] * kGuidanceKernel[1][1];
      blend = blend + mid[x + 1] * kGuidanceKernel[1][2];
      blend = blend + down[x - 1] * kGuidanceKernel[2][0];
      blend = blend + down[x] * kGuidanceKernel[2][1];
      blend = blend + down[x + 1] * kGuidanceKernel[2][2];
      to[x] = recip_kernel_sum * blend;
    }
    to[w - 1] = guidance_pixel(rows, w, recip_kernel_sum, w - 1);
  }
}

// Output row for l = +-0: every weight is the coverage, so the weighted sums
// are exactly the coverage and value sums of the footprint mean.  `guide`
// (channel by channel, as guidance_row makes it) may be null where no
// footprint is empty: every coverage sum is then positive.
template <int NC>
VORELKAN_KERNEL_ENTRY void area_row(const float* sums, const float* guide, size_t w, float* out) {
  size_t x = 0;
  if constexpr (NC == 3) {
    // {S, T0, T1, T2} / S in one division; the store of four floats spills
    // one into the next pixel, which is written after it.
    for (; x + 1 < w; ++x) {
      const Float4 st = load<Float4>(sums + x * 4);
      const float a = st[0];
      const Float4 q = st / Float4{a, a, a, a};
      Float4 r = VORELKAN_SHUFFLE(Mask4, q, q, 1, 2, 3, 0);
      // Not-greater also catches a NaN total weight.
      if (!(a > 0.0f)) r = Float4{guide[x], guide[w + x], guide[2 * w + x], 0.0f};
      std::memcpy(out + x * 3, &r, sizeof r);
    }
  }
  for (; x < w; ++x) {
    const float* st = sums + x * (NC + 1);
    const float a = st[0];
    for (int c = 0; c < NC; ++c) out[x * NC + c] = a > 0.0f ? st[1 + c] / a : guide[c * w + x];
  }
}

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
