// The downscaler's access to input pixels: strided pixel reads, the
// distance from the guidance value, the sums of one footprint, and the
// traversal of a column group's cells that every sum over a footprint uses.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "dpid/job.hpp"
#include "simd/lanes_body.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;

#if defined(VORELKAN_TARGET_AVX512)
// Halving colour groups on AVX-512: the two cells of each of the 16 lanes
// in one footprint row are 32 neighbouring pixels, six whole vectors.  Lane
// k of cell t, channel c is float 6k + 3t + c of them: three two-source
// permutations (one per pair of vectors, the same indices) and two blends
// by which pair holds it.  Values are only moved.
struct HalvingLayout {
  std::int32_t index[2][3][16];  // float modulo 32
  std::uint16_t second[2][3];    // lanes whose float lies in vectors 2, 3
  std::uint16_t third[2][3];     // ... in vectors 4, 5
};

constexpr HalvingLayout make_halving_layout() {
  HalvingLayout layout{};
  for (int t = 0; t < 2; ++t) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 16; ++k) {
        const int at = 6 * k + 3 * t + c;
        layout.index[t][c][k] = at % 32;
        if (at / 32 == 1) layout.second[t][c] = static_cast<std::uint16_t>(layout.second[t][c] | (1u << k));
        if (at / 32 == 2) layout.third[t][c] = static_cast<std::uint16_t>(layout.third[t][c] | (1u << k));
      }
    }
  }
  return layout;
}

constexpr HalvingLayout kHalving = make_halving_layout();

inline void load_halving_rgb(const float* first, FloatV v[2][3]) {
  __m512 w[6];
  for (int j = 0; j < 6; ++j) w[j] = _mm512_loadu_ps(first + 16 * j);
  for (int t = 0; t < 2; ++t) {
    for (int c = 0; c < 3; ++c) {
      const __m512i index = _mm512_loadu_si512(kHalving.index[t][c]);
      const __m512 low = _mm512_permutex2var_ps(w[0], index, w[1]);
      const __m512 mid = _mm512_permutex2var_ps(w[2], index, w[3]);
      const __m512 high = _mm512_permutex2var_ps(w[4], index, w[5]);
      const __m512 r = _mm512_mask_blend_ps(kHalving.third[t][c],
                                            _mm512_mask_blend_ps(kHalving.second[t][c], low, mid), high);
      v[t][c] = (FloatV)r;
    }
  }
}
#endif
#if defined(VORELKAN_TARGET_NEON)
static_assert(L == 4, "one q register per vector");

// Halving colour groups on NEON: the two cells of each of the four lanes in
// one footprint row are eight neighbouring pixels.  Two loads that part
// three channels (pixels 0-3, then 4-7) give each channel in two
// registers, whose even pixels are cell 0 and odd pixels cell 1.  Exactly
// the 24 floats of those pixels are read; values are only moved.
inline void load_halving_rgb(const float* first, FloatV v[2][3]) {
  const float32x4x3_t low = vld3q_f32(first);
  const float32x4x3_t high = vld3q_f32(first + 12);
  for (int c = 0; c < 3; ++c) {
    v[0][c] = (FloatV)vuzp1q_f32(low.val[c], high.val[c]);
    v[1][c] = (FloatV)vuzp2q_f32(low.val[c], high.val[c]);
  }
}

// A grey window of S = 2 or 4 cells per lane: cells[t] lane k is
// first[k * S + t], parted by the load itself, from the same S * 4 floats.
template <int S>
inline void load_window(const float* first, FloatV cells[S]) {
  if constexpr (S == 2) {
    const float32x4x2_t parts = vld2q_f32(first);
    for (int t = 0; t < 2; ++t) cells[t] = (FloatV)parts.val[t];
  } else {
    static_assert(S == 4, "steps of 2 and 4 only");
    const float32x4x4_t parts = vld4q_f32(first);
    for (int t = 0; t < 4; ++t) cells[t] = (FloatV)parts.val[t];
  }
}
#endif
// Read access to the used channels of the input through its strides.
// Interleaved channels (stride 1), the layout of every row-major image, get
// their own instantiation so that the inner loops address them directly.
// InRing: input row i is row i & ring_mask of a ring of rows at origin
// (DpidJob::ring_mask), which holds only the rows that the pass's current
// step reads.
template <bool UnitChannelStride, bool InRing = false>
struct Pixels {
  const float* origin;
  int64_t row_stride;
  int64_t col_stride;
  int64_t chan_stride;
  std::uint64_t ring_mask;

  int64_t offset(std::uint64_t i, std::uint64_t j) const {
    const std::uint64_t row = InRing ? i & ring_mask : i;
    return static_cast<int64_t>(row) * row_stride + static_cast<int64_t>(j) * col_stride;
  }
  static constexpr bool kUnitChannelStride = UnitChannelStride;
  static constexpr bool kInRing = InRing;

  int64_t channel_offset(int c) const { return UnitChannelStride ? c : c * chan_stride; }
};

// Distance of a pixel from the guidance value: |G - v|, or
// sqrt((d0^2 + d1^2) + d2^2) with the correctly rounded root.
template <int NC>
inline float distance(const float* g, const float* v) {
  if constexpr (NC == 1) {
    return __builtin_fabsf(g[0] - v[0]);
  } else {
    const float d0 = g[0] - v[0];
    const float d1 = g[1] - v[1];
    const float d2 = g[2] - v[2];
    return __builtin_sqrtf((d0 * d0 + d1 * d1) + d2 * d2);
  }
}

template <int NC>
inline FloatV distance(const FloatV* g, const FloatV* v) {
  if constexpr (NC == 1) {
    return reinterpret_cast<FloatV>(reinterpret_cast<MaskV>(g[0] - v[0]) & 0x7fffffff);
  } else {
    const FloatV d0 = g[0] - v[0];
    const FloatV d1 = g[1] - v[1];
    const FloatV d2 = g[2] - v[2];
    return sqrt_lanes((d0 * d0 + d1 * d1) + d2 * d2);
  }
}

// A total weight and NC weighted value sums, updated together: total += w,
// then value[c] += w * v[c].  For three channels the four running sums sit in
// the lanes of one vector; lane 0 adds 1 * w, which is w exactly, and every
// lane is rounded on its own, so the lanes hold the same bits as four scalar
// accumulations while the update is one multiply and one add.
template <int NC>
struct Sums;

template <>
struct Sums<1> {
  float total = 0.0f;
  float value = 0.0f;
  void add(float weight, const float* v) {
    total = total + weight;
    value = value + weight * v[0];
  }
  float weight_sum() const { return total; }
  float value_sum(int) const { return value; }
};

template <>
struct Sums<3> {
  Float4 lanes = {0.0f, 0.0f, 0.0f, 0.0f};
  void add(float weight, const float* v) {
    const Float4 terms = {1.0f, v[0], v[1], v[2]};
    lanes = lanes + terms * weight;
  }
  float weight_sum() const { return lanes[0]; }
  float value_sum(int c) const { return lanes[1 + c]; }
};

// Whether load_rgb may serve the cells of group g.
template <int NC, typename Px>
inline bool rgb_group(const Px& px, const GroupView& groups, size_t g) {
  if constexpr (NC == 3 && Px::kUnitChannelStride) {
    return px.col_stride >= 3 && groups.has_next[g] != 0;
  } else {
    (void)px, (void)groups, (void)g;
    return false;
  }
}

// Calls f(padded cell, values, coverage) for every padded cell of group g in
// the footprint rows of output row r: rows outer, columns inner, the order
// of every sum over a footprint.  Values of padding cells are +0; padding
// cells read column offset 0 of a real row, which exists whenever any cell
// does.  An f taking (cell, values) is not given the coverage.
template <int NC, bool WithCoverage, typename Px, typename F>
inline void for_each_group_cell(const Px& px, const AxisView& rows, size_t r,
                                const GroupView& groups, size_t g, F&& f) {
  const size_t rb = rows.begin[r];
  const size_t re = rows.begin[r + 1];
  const std::uint64_t row0 = rows.first[r];
  const size_t gb = groups.begin[g];
  const size_t ge = groups.begin[g + 1];
  const bool rgb = rgb_group<NC>(px, groups, g);
  const int64_t step = groups.lane_step[g];
  // One channel, neighbouring columns, and lanes that step by their cell
  // count: each footprint row's cells are one window of whole vectors.
  const int window = NC == 1 && px.col_stride == 1 && static_cast<int64_t>(ge - gb) == step &&
                             (step == 2 || step == 4)
                         ? static_cast<int>(step)
                         : 0;
  auto call = [&](size_t tc, const FloatV* v, float rs, float rf) {
    if constexpr (WithCoverage) {
      // Column factors, then row start, then row end.
      f(tc, v, (load<FloatV>(groups.factor + L * tc) * rs) * rf);
    } else {
      (void)rs, (void)rf;
      f(tc, v);
    }
  };
  for (size_t ti = rb; ti < re && gb < ge; ++ti) {
    const float rs = rows.start_factor[ti];
    const float rf = rows.end_factor[ti];
    const float* row = px.origin + px.offset(row0 + (ti - rb), 0);
#if defined(VORELKAN_TARGET_AVX512) || defined(VORELKAN_TARGET_NEON)
    if constexpr (NC == 3) {
      if (rgb && step == 6 && ge - gb == 2) {
        FloatV v[2][3];
        load_halving_rgb(row + groups.offset[L * gb], v);
        call(gb, v[0], rs, rf);
        call(gb + 1, v[1], rs, rf);
        continue;
      }
    }
#endif
#if defined(VORELKAN_TARGET_NEON)
    if (window != 0) {
      const float* first = row + groups.offset[L * gb];
      auto cells = [&](auto steps) {
        constexpr int S = decltype(steps)::value;
        FloatV v[S];
        load_window<S>(first, v);
        for (int t = 0; t < S; ++t) call(gb + t, v + t, rs, rf);
      };
      if (window == 2) {
        cells(Index<2>{});
      } else {
        cells(Index<4>{});
      }
      continue;
    }
#endif
    if (window != 0) {
      const float* first = row + groups.offset[L * gb];
      auto cells = [&](auto steps) {
        constexpr int S = decltype(steps)::value;
        // S loads, a count known here: Clang turns a loop to `window` into
        // a call of memcpy, about a tenth of a grey 4:1 downscale.
        FloatV w[S];
        for (int j = 0; j < S; ++j) w[j] = load<FloatV>(first + j * L);
        each_index([&](auto t) {
          constexpr int T = decltype(t)::value;
          const FloatV v[1] = {deinterleave<S, T>(w, std::make_integer_sequence<int, L>{})};
          call(gb + T, v, rs, rf);
        }, std::make_integer_sequence<int, S>{});
      };
      if (window == 2) {
        cells(Index<2>{});
      } else {
        cells(Index<4>{});
      }
      continue;
    }
    for (size_t tc = gb; tc < ge; ++tc) {
      const int64_t* off = groups.offset + L * tc;
      const MaskV keep = load<MaskV>(groups.keep + L * tc);
      FloatV v[NC];
      if constexpr (NC == 3) {
        if (rgb) {
          if (step == 6) {
            load_rgb_stepped<6>(row + off[0], step, v);  // halving: the commonest
          } else if (step != 0) {
            load_rgb_stepped(row + off[0], step, v);  // every lane real: nothing to mask
          } else {
            load_rgb(row, off, v);
            for (int c = 0; c < NC; ++c) v[c] = masked(v[c], keep);
          }
        }
      }
      for (int c = 0; c < NC && !rgb; ++c) {
        const int64_t co = px.channel_offset(c);
        FloatV gathered = {};
        if (step != 0) {
          const float* first = row + off[0] + co;
          for (int k = 0; k < L; ++k) gathered[k] = first[k * step];
          v[c] = gathered;
        } else {
          for (int k = 0; k < L; ++k) gathered[k] = row[off[k] + co];
          v[c] = masked(gathered, keep);
        }
      }
      call(tc, v, rs, rf);
    }
  }
}

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
