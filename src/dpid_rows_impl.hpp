// Body of the downscaler's per-row kernels, included once per instruction
// set by a file that defines VORELKAN_KERNEL_NS (the namespace that keeps the
// copies apart) and VORELKAN_VEC_BYTES (16, 32 or 64: the width of the
// vectors that carry a column group), and is compiled with the matching
// target flags.
//
// Nothing here may instantiate a template or inline function from a shared
// header (the standard library included): the linker keeps one copy of such
// a function for the whole library, and it could be the copy built for a
// wider target than the processor has.  Only builtins, memcpy and powf.
//
// Results are bit-for-bit reproducible: every sum below is a plain
// left-to-right float accumulation started at +0, every product is rounded
// to float where it is written, and the build forbids contraction into fused
// multiply-adds.  Do not regroup a sum, split one footprint's sum across
// vector lanes, or keep any accumulator in double: each of those changes the
// last bits.  Vector lanes only ever carry different footprints (or the
// different channels of one), each in its own unchanged order, so the width
// of the vectors does not change any bit.
//
// Work per call: the footprint means of three neighbouring output rows are
// kept, each mean computed once by the same operations that a fresh
// computation would use, so every input pixel is read about twice (once for
// its footprint mean, once for the weighted pass) instead of ten times.

#include <math.h>

#include <cstring>
#include <utility>

#include "dpid_rows.hpp"

#include "kernel_intrinsics.hpp"

namespace vorelkan::dpid_detail::VORELKAN_KERNEL_NS {
namespace {

using std::int64_t;
using std::size_t;

// Output columns per group: the lanes of one vector.
constexpr int L = VORELKAN_VEC_BYTES / 4;
static_assert(kPowBatch % L == 0, "a batch of powers holds whole vectors");

typedef float FloatV __attribute__((vector_size(VORELKAN_VEC_BYTES)));
typedef std::int32_t MaskV __attribute__((vector_size(VORELKAN_VEC_BYTES)));
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Mask4 __attribute__((vector_size(16)));

// ------------------------------------------------- moving lanes around ---
//
// Pixels of three channels come four floats at a time, and a group of L
// pixels is moved in quarters of four: quarter q of a vector holds the lanes
// of pixels 4q .. 4q + 3.  Every shuffle below does the same within each
// 128-bit quarter, so it costs what the four-lane one does.  Values are only
// moved, never computed.

#if VORELKAN_VEC_BYTES == 16
#define VORELKAN_EACH_QUARTER(F) F(0)
#elif VORELKAN_VEC_BYTES == 32
#define VORELKAN_EACH_QUARTER(F) F(0), F(4)
#else
#define VORELKAN_EACH_QUARTER(F) F(0), F(4), F(8), F(12)
#endif
#define VORELKAN_UNPACK_LO(q) q, L + q, q + 1, L + q + 1
#define VORELKAN_UNPACK_HI(q) q + 2, L + q + 2, q + 3, L + q + 3
#define VORELKAN_LOW_HALVES(q) q, q + 1, L + q, L + q + 1
#define VORELKAN_HIGH_HALVES(q) q + 2, q + 3, L + q + 2, L + q + 3

// Per quarter: {a0, b0, a1, b1}, {a2, b2, a3, b3}, {a0, a1, b0, b1}, {a2, a3, b2, b3}.
inline FloatV unpack_lo(FloatV a, FloatV b) {
  return __builtin_shuffle(a, b, MaskV{VORELKAN_EACH_QUARTER(VORELKAN_UNPACK_LO)});
}
inline FloatV unpack_hi(FloatV a, FloatV b) {
  return __builtin_shuffle(a, b, MaskV{VORELKAN_EACH_QUARTER(VORELKAN_UNPACK_HI)});
}
inline FloatV low_halves(FloatV a, FloatV b) {
  return __builtin_shuffle(a, b, MaskV{VORELKAN_EACH_QUARTER(VORELKAN_LOW_HALVES)});
}
inline FloatV high_halves(FloatV a, FloatV b) {
  return __builtin_shuffle(a, b, MaskV{VORELKAN_EACH_QUARTER(VORELKAN_HIGH_HALVES)});
}

#undef VORELKAN_EACH_QUARTER
#undef VORELKAN_UNPACK_LO
#undef VORELKAN_UNPACK_HI
#undef VORELKAN_LOW_HALVES
#undef VORELKAN_HIGH_HALVES

// Within every quarter: rows[k] = {a[k], b[k], c[k], d[k]}.
inline void transpose_quarters(FloatV a, FloatV b, FloatV c, FloatV d, FloatV rows[4]) {
  const FloatV ab_lo = unpack_lo(a, b);
  const FloatV cd_lo = unpack_lo(c, d);
  const FloatV ab_hi = unpack_hi(a, b);
  const FloatV cd_hi = unpack_hi(c, d);
  rows[0] = low_halves(ab_lo, cd_lo);
  rows[1] = high_halves(ab_lo, cd_lo);
  rows[2] = low_halves(ab_hi, cd_hi);
  rows[3] = high_halves(ab_hi, cd_hi);
}

template <int I>
struct Index {
  static constexpr int value = I;
};

// f(Index<q>{}) for every quarter q of a vector, in order.
template <typename F>
inline void each_quarter(F&& f) {
  f(Index<0>{});
  if constexpr (L >= 8) f(Index<1>{});
  if constexpr (L >= 16) {
    f(Index<2>{});
    f(Index<3>{});
  }
}

template <int Q>
inline Float4 quarter(FloatV v) {
  return __builtin_shufflevector(v, v, 4 * Q, 4 * Q + 1, 4 * Q + 2, 4 * Q + 3);
}

// The vector whose quarter q is p[4 * q].
inline FloatV from_quarters(const Float4* p) {
#if VORELKAN_VEC_BYTES == 16
  return p[0];
#elif VORELKAN_VEC_BYTES == 32
  return __builtin_shufflevector(p[0], p[4], 0, 1, 2, 3, 4, 5, 6, 7);
#else
  typedef float Float8 __attribute__((vector_size(32)));
  const Float8 lo = __builtin_shufflevector(p[0], p[4], 0, 1, 2, 3, 4, 5, 6, 7);
  const Float8 hi = __builtin_shufflevector(p[8], p[12], 0, 1, 2, 3, 4, 5, 6, 7);
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#endif
}

// Channels 0, 1, 2 of L pixels, pixel k's at address_of(k) (channel stride
// 1): one four-float load per pixel, whose fourth float belongs to the next
// pixel, then a transpose.  Only for pixels that have a next pixel after
// them in the buffer.
template <typename Address>
inline void load_rgb_at(Address&& address_of, FloatV v[3]) {
  Float4 p[L];
  for (int k = 0; k < L; ++k) std::memcpy(&p[k], address_of(k), sizeof p[k]);
  FloatV q[4];  // quarter Q of q[j]: pixel 4Q + j
  for (int j = 0; j < 4; ++j) q[j] = from_quarters(p + j);
  const FloatV rg01 = unpack_lo(q[0], q[1]);
  const FloatV rg23 = unpack_lo(q[2], q[3]);
  const FloatV b01 = unpack_hi(q[0], q[1]);
  const FloatV b23 = unpack_hi(q[2], q[3]);
  v[0] = low_halves(rg01, rg23);
  v[1] = high_halves(rg01, rg23);
  v[2] = low_halves(b01, b23);
}

// Pixel k at element offset off[k] from `base` (pixels at least 3 floats
// apart).
inline void load_rgb(const float* base, const int64_t* off, FloatV v[3]) {
  load_rgb_at([&](int k) { return base + off[k]; }, v);
}

// Pixel k at base + k * step.  A step known when compiling (Step > 0) gives
// loads at fixed displacements from one register, without an address
// computation for each.
template <int Step = 0>
inline void load_rgb_stepped(const float* base, int64_t step, FloatV v[3]) {
  load_rgb_at([&](int k) { return base + k * (Step > 0 ? Step : step); }, v);
}

#if VORELKAN_VEC_BYTES == 64 && defined(__AVX512F__)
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

// Offsets of L neighbouring pixels of three floats.
constexpr int64_t kPackedRgb[16] = {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45};

// Pixel k's floats {a[k], b[k], c[k], d[k]} stored at out + stride * k, for
// k = 0, 1, ... in order.  With stride 3 each store spills its fourth float
// into the next pixel, which is written after it: the caller's buffer must
// have a pixel after the last.
inline void store_pixels(FloatV a, FloatV b, FloatV c, FloatV d, float* out, size_t stride) {
  FloatV q[4];
  transpose_quarters(a, b, c, d, q);  // quarter Q of q[j]: pixel 4Q + j
  each_quarter([&](auto tag) {
    constexpr int Q = decltype(tag)::value;
    for (int j = 0; j < 4; ++j) {
      const Float4 pixel = quarter<Q>(q[j]);
      std::memcpy(out + stride * (4 * Q + j), &pixel, sizeof pixel);
    }
  });
}

// Pixel k's {a[k], b[k]} stored at out + 2k.
inline void store_pairs(FloatV a, FloatV b, float* out) {
  const FloatV lo = unpack_lo(a, b);
  const FloatV hi = unpack_hi(a, b);
  each_quarter([&](auto tag) {
    constexpr int Q = decltype(tag)::value;
    const Float4 first = quarter<Q>(lo);
    const Float4 second = quarter<Q>(hi);
    std::memcpy(out + 8 * Q, &first, sizeof first);
    std::memcpy(out + 8 * Q + 4, &second, sizeof second);
  });
}

// Lane k of the result is window[k * S + T], for S = 2 or 4, from the
// window of L * S floats in w[0..S): the cells of one row of a grey group
// whose lanes step by S.  Values are only moved.
template <int S, int T, int... K>
inline FloatV deinterleave(const FloatV* w, std::integer_sequence<int, K...>) {
  if constexpr (S == 2) {
    return __builtin_shuffle(w[0], w[1], MaskV{(K * 2 + T)...});
  } else {
    static_assert(S == 4, "steps of 2 and 4 only");
    const MaskV half = {(K < L / 2 ? K * 4 + T : 0)...};
    const FloatV lo = __builtin_shuffle(w[0], w[1], half);
    const FloatV hi = __builtin_shuffle(w[2], w[3], half);
    return __builtin_shuffle(lo, hi, MaskV{(K < L / 2 ? K : K + L / 2)...});
  }
}

// f(Index<t>{}) for t = 0 .. S - 1, in order.
template <typename F, int... T>
inline void each_index(F&& f, std::integer_sequence<int, T...>) {
  (f(Index<T>{}), ...);
}

inline FloatV masked(FloatV v, MaskV keep) {
  return reinterpret_cast<FloatV>(reinterpret_cast<MaskV>(v) & keep);
}

template <typename V, typename T>
inline V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

FloatV splat(float x) {
  FloatV v = {};
  return v + x;
}

// The correctly rounded square root of every lane, as sqrtf.
inline FloatV sqrt_lanes(FloatV x) {
#if VORELKAN_VEC_BYTES == 64 && defined(__AVX512F__)
  return (FloatV)_mm512_sqrt_ps((__m512)x);
#elif VORELKAN_VEC_BYTES == 32 && defined(__AVX__)
  return (FloatV)_mm256_sqrt_ps((__m256)x);
#elif VORELKAN_VEC_BYTES == 16 && defined(__SSE__)
  return (FloatV)_mm_sqrt_ps((__m128)x);
#else
  FloatV root;
  for (int k = 0; k < L; ++k) root[k] = __builtin_sqrtf(x[k]);
  return root;
#endif
}

// ------------------------------------------------------------- pixels ---

// Read access to the used channels of the input through its strides.
// Interleaved channels (stride 1), the layout of every row-major image, get
// their own instantiation so that the inner loops address them directly.
template <bool UnitChannelStride>
struct Pixels {
  const float* origin;
  int64_t row_stride;
  int64_t col_stride;
  int64_t chan_stride;

  int64_t offset(std::uint64_t i, std::uint64_t j) const {
    return static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride;
  }
  static constexpr bool kUnitChannelStride = UnitChannelStride;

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
#if VORELKAN_VEC_BYTES == 64 && defined(__AVX512F__)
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
    if (window != 0) {
      FloatV w[4];
      const float* first = row + groups.offset[L * gb];
      for (int j = 0; j < window; ++j) w[j] = load<FloatV>(first + j * L);
      auto cells = [&](auto steps) {
        constexpr int S = decltype(steps)::value;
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

// --------------------------------------------------------------- rows ---

// Footprint means of output row r for every column: means[x * NC + c].  When
// `sums` is given, also keeps the coverage sum S and the value sums T of each
// footprint as sums[x * (NC + 1)] = S, then T[0..NC).
// When `kept` is given, the lane values of every cell go there as well, NC
// vectors per cell in traversal order, group after group.
template <int NC, typename Px>
void mean_row(const Px& px, const AxisView& rows, size_t r, const GroupView& groups, size_t w,
              float* means, float* sums, FloatV* kept) {
  for (size_t g = 0; g < groups.count; ++g) {
    FloatV s = {};
    FloatV t[NC];
    for (int c = 0; c < NC; ++c) t[c] = FloatV{};
    for_each_group_cell<NC, true>(px, rows, r, groups, g,
                                  [&](size_t, const FloatV* v, FloatV cov) {
                                    if (kept != nullptr) {
                                      for (int c = 0; c < NC; ++c) *kept++ = v[c];
                                    }
                                    s = s + cov;
                                    // T[c] += cov * value, per lane
                                    for (int c = 0; c < NC; ++c) t[c] = t[c] + cov * v[c];
                                  });
    // Reciprocal of max(S, floor) first, then the product: not t / s.
    const FloatV floor = splat(kMeanFloor);
    const FloatV recip = splat(1.0f) / (s < floor ? floor : s);
    FloatV m[NC];
    for (int c = 0; c < NC; ++c) m[c] = recip * t[c];
    const size_t x0 = L * g;
    if (x0 + L < w) {
      // Whole group, not the row's last: the lanes go out through
      // transposes; for three channels each pixel's store of four floats
      // spills one into the next pixel, which is written after it.
      if constexpr (NC == 3) {
        store_pixels(m[0], m[1], m[2], s, means + x0 * 3, 3);  // {m0, m1, m2, S}
        if (sums != nullptr) store_pixels(s, t[0], t[1], t[2], sums + x0 * 4, 4);
      } else {
        std::memcpy(means + x0, &m[0], sizeof m[0]);
        if (sums != nullptr) store_pairs(s, t[0], sums + x0 * 2);
      }
      continue;
    }
    for (size_t k = 0; k < L && x0 + k < w; ++k) {
      const size_t x = x0 + k;
      for (int c = 0; c < NC; ++c) means[x * NC + c] = m[c][k];
      if (sums != nullptr) {
        float* out = sums + x * (NC + 1);
        out[0] = s[k];
        for (int c = 0; c < NC; ++c) out[1 + c] = t[c][k];
      }
    }
  }
}

// Guidance value of output pixel x of a row, from the means of the rows
// above, at and below it (already clamped to the grid).
template <int NC>
void guidance_pixel(const float* const neighbour_rows[3], size_t w, float recip_kernel_sum,
                    size_t x, float* guide) {
  const size_t cols[3] = {x == 0 ? 0 : x - 1, x, x + 1 < w ? x + 1 : w - 1};
  for (int c = 0; c < NC; ++c) {
    // Nine terms in row-major kernel order, starting from +0.
    float blend = 0.0f;
    for (int dy = 0; dy < 3; ++dy) {
      for (int dx = 0; dx < 3; ++dx) {
        blend = blend + neighbour_rows[dy][cols[dx] * NC + c] * kGuidanceKernel[dy][dx];
      }
    }
    guide[x * NC + c] = recip_kernel_sum * blend;
  }
}

template <int NC>
void guidance_row(const float* const neighbour_rows[3], size_t w, float recip_kernel_sum,
                  float* guide) {
  guidance_pixel<NC>(neighbour_rows, w, recip_kernel_sum, 0, guide);
  if (w < 2) return;
  // Away from the left and right edges the neighbours of flat element k are
  // k - NC, k and k + NC, so the row is one stencil over the flat arrays,
  // which the compiler can vectorise without changing any element's
  // sequence of operations (same nine terms, same order as guidance_pixel).
  const float* up = neighbour_rows[0];
  const float* mid = neighbour_rows[1];
  const float* down = neighbour_rows[2];
  const size_t stop = (w - 1) * NC;
  for (size_t k = NC; k < stop; ++k) {
    float blend = 0.0f;
    blend = blend + up[k - NC] * kGuidanceKernel[0][0];
    blend = blend + up[k] * kGuidanceKernel[0][1];
    blend = blend + up[k + NC] * kGuidanceKernel[0][2];
    blend = blend + mid[k - NC] * kGuidanceKernel[1][0];
    blend = blend + mid[k] * kGuidanceKernel[1][1];
    blend = blend + mid[k + NC] * kGuidanceKernel[1][2];
    blend = blend + down[k - NC] * kGuidanceKernel[2][0];
    blend = blend + down[k] * kGuidanceKernel[2][1];
    blend = blend + down[k + NC] * kGuidanceKernel[2][2];
    guide[k] = recip_kernel_sum * blend;
  }
  guidance_pixel<NC>(neighbour_rows, w, recip_kernel_sum, w - 1, guide);
}

// Output row for l = +-0: every weight is the coverage, so the weighted sums
// are exactly the coverage and value sums of the footprint mean.
template <int NC>
void area_row(const float* sums, const float* guide, size_t w, float* out) {
  size_t x = 0;
  if constexpr (NC == 3) {
    // {S, T0, T1, T2} / S in one division; the store of four floats spills
    // one into the next pixel, which is written after it.
    for (; x + 1 < w; ++x) {
      const Float4 st = load<Float4>(sums + x * 4);
      const float a = st[0];
      const Float4 g = load<Float4>(guide + x * 3);
      const Float4 q = st / Float4{a, a, a, a};
      // Not-greater also catches a NaN total weight.
      const Float4 r = a > 0.0f ? __builtin_shuffle(q, Mask4{1, 2, 3, 0}) : g;
      std::memcpy(out + x * 3, &r, sizeof r);
    }
  }
  for (; x < w; ++x) {
    const float* st = sums + x * (NC + 1);
    const float a = st[0];
    for (int c = 0; c < NC; ++c) out[x * NC + c] = a > 0.0f ? st[1 + c] / a : guide[x * NC + c];
  }
}

// Output row for l != 0: one powf per input pixel of each footprint.
template <int NC, typename Px>
class WeightedRow {
 public:
  WeightedRow(const Px& px, const DpidJob& job, size_t y, float* out)
      : px_(px), job_(job), rows_(job.rows), cols_(job.cols), y_(y), rb_(job.rows.begin[y]),
        re_(job.rows.begin[y + 1]), row0_(job.rows.first[y]), guide_(job.guide), out_(out) {}

  // L output columns at a time, in the lanes of a column group.
  // `kept`: the lane values of this row's cells, as mean_row keeps them, or
  // null to load them here.
  void run(const FloatV* kept) {
    const GroupView& groups = job_.groups;
    const size_t w = job_.w;
    FloatV* const lanes = reinterpret_cast<FloatV*>(job_.scratch);  // distances, then powers
    FloatV* const loaded = lanes + kPowBatch / L;                    // NC per cell
    const size_t row_cells = rb_ < re_ ? re_ - rb_ : 0;
    auto cells_of = [&](size_t g) { return row_cells * (groups.begin[g + 1] - groups.begin[g]); };
    size_t g = 0;
    while (g < groups.count) {
      if (cells_of(g) > kPowBatch / L) {
        for (size_t x = L * g; x < L * g + L && x < w; ++x) single(x);
        ++g;
        continue;
      }
      // A run of groups whose cells fill one batch of powers together.
      size_t stop = g;
      size_t n = 0;
      while (stop < groups.count && n + cells_of(stop) <= kPowBatch / L) n += cells_of(stop++);
      // Distances of every cell, each group in traversal order ...
      const FloatV* const values =
          kept != nullptr ? kept + row_cells * groups.begin[g] * NC : loaded;
      n = 0;
      for (size_t gi = g; gi < stop; ++gi) {
        FloatV guide[NC] = {};
        group_guide(gi, guide);
        if (kept != nullptr) {
          for (const size_t end = n + cells_of(gi); n < end; ++n) {
            lanes[n] = distance<NC>(guide, values + n * NC);
          }
          continue;
        }
        for_each_group_cell<NC, false>(px_, rows_, y_, groups, gi, [&](size_t, const FloatV* v) {
          for (int c = 0; c < NC; ++c) loaded[n * NC + c] = v[c];
          lanes[n++] = distance<NC>(guide, v);
        });
      }
      // ... their powers, each powf's bits (independent, so their order is
      // free; padding lanes are raised too and masked away below) ...
      job_.pow(reinterpret_cast<float*>(lanes), L * n, job_.l, job_.form);
      // ... and the sums, in traversal order: weight = powf(d, l) * cov.
      n = 0;
      for (size_t gi = g; gi < stop; ++gi) {
        FloatV a = {};
        FloatV b[NC];
        for (int c = 0; c < NC; ++c) b[c] = FloatV{};
        // The cells again in traversal order, their values kept from above.
        const size_t gb = groups.begin[gi];
        const size_t ge = groups.begin[gi + 1];
        for (size_t ti = rb_; ti < re_ && gb < ge; ++ti) {
          const float rs = rows_.start_factor[ti];
          const float rf = rows_.end_factor[ti];
          for (size_t tc = gb; tc < ge; ++tc, ++n) {
            // Column factors, then row start, then row end.
            const FloatV cov = (load<FloatV>(groups.factor + L * tc) * rs) * rf;
            const FloatV weight = masked(lanes[n] * cov, load<MaskV>(groups.keep + L * tc));
            a = a + weight;
            for (int c = 0; c < NC; ++c) b[c] = b[c] + values[n * NC + c] * weight;
          }
        }
        finish_group(gi, a, b);
      }
      g = stop;
    }
  }

 private:
  // Guidance values of the lanes of group g; lanes past the last column
  // repeat it (their cells are all padding).
  void group_guide(size_t g, FloatV guide[NC]) const {
    const size_t w = job_.w;
    const size_t x0 = L * g;
    if (x0 + L < w) {
      // Whole group, not the row's last: a pixel follows every lane's.
      if constexpr (NC == 3) {
        load_rgb(guide_ + x0 * 3, kPackedRgb, guide);
      } else {
        guide[0] = load<FloatV>(guide_ + x0);
      }
      return;
    }
    for (int k = 0; k < L; ++k) {
      const size_t x = x0 + k < w ? x0 + k : w - 1;
      for (int c = 0; c < NC; ++c) guide[c][k] = guide_[x * NC + c];
    }
  }

  // B[c] / A where A > 0 (not-greater also catches a NaN total weight),
  // else the guidance value.
  void finish_group(size_t g, FloatV a, const FloatV b[NC]) {
    const size_t w = job_.w;
    const size_t x0 = L * g;
    const MaskV positive = a > FloatV{};
    if (x0 + L < w) {
      // Whole group, not the row's last: one division per channel, and the
      // lanes leave through transposes; for three channels each pixel's
      // store of four floats spills one into the next pixel, written after.
      FloatV guide[NC];
      group_guide(g, guide);
      FloatV r[NC];
      for (int c = 0; c < NC; ++c) r[c] = positive ? b[c] / a : guide[c];
      if constexpr (NC == 3) {
        store_pixels(r[0], r[1], r[2], a, out_ + x0 * 3, 3);
      } else {
        std::memcpy(out_ + x0, &r[0], sizeof r[0]);
      }
      return;
    }
    for (size_t k = 0; k < L && x0 + k < w; ++k) {
      const size_t x = x0 + k;
      for (int c = 0; c < NC; ++c) {
        out_[x * NC + c] = a[k] > 0.0f ? b[c][k] / a[k] : guide_[x * NC + c];
      }
    }
  }

  // Calls f(coverage, values) for every cell of the footprint of column x,
  // rows outer, columns inner.
  template <typename F>
  void for_each_cell(size_t x, F&& f) const {
    const size_t cb = cols_.begin[x];
    const size_t ce = cols_.begin[x + 1];
    if (rb_ >= re_ || cb >= ce) return;
    const float* cp = cols_.factor_product;
    for (size_t ti = rb_; ti < re_; ++ti) {
      const float rs = rows_.start_factor[ti];
      const float rf = rows_.end_factor[ti];
      int64_t off = px_.offset(row0_ + (ti - rb_), cols_.first[x]);
      for (size_t tj = cb; tj < ce; ++tj, off += px_.col_stride) {
        const float cov = (cp[tj] * rs) * rf;  // column factors, then row start, then row end
        float v[NC];
        for (int c = 0; c < NC; ++c) v[c] = px_.origin[off + px_.channel_offset(c)];
        f(cov, v);
      }
    }
  }

  // Footprints too large for one batch: powf inline.
  void single(size_t x) {
    const float* g = guide_ + x * NC;
    Sums<NC> acc;
    for_each_cell(x, [&](float cov, const float* v) {
      acc.add(::powf(distance<NC>(g, v), job_.l) * cov, v);
    });
    const float a = acc.weight_sum();
    // Not-greater also catches a NaN total weight.
    for (int c = 0; c < NC; ++c) {
      out_[x * NC + c] = a > 0.0f ? acc.value_sum(c) / a : guide_[x * NC + c];
    }
  }

  const Px& px_;
  const DpidJob& job_;
  const AxisView& rows_;
  const AxisView& cols_;
  size_t y_;
  size_t rb_, re_;
  std::uint64_t row0_;
  const float* guide_;
  float* out_;
};

// The pass over every output row.
template <int NC, typename Px>
void downscale(const DpidJob& job) {
  const Px px{job.origin, job.row_stride, job.col_stride, job.chan_stride};
  const size_t h = job.h;
  const size_t w = job.w;
  const size_t row_len = w * NC;
  const size_t sums_len = w * (NC + 1);
  // Output row r's means (and sums) live in slot r % 3.
  auto means_of = [&](size_t r) { return job.means + (r % 3) * row_len; };
  // Output row r's kept cell values live in slot r % 2: row r + 1's are
  // made while row r's are still to be used.
  auto kept_of = [&](size_t r) {
    return job.kept == nullptr ? nullptr
                               : reinterpret_cast<FloatV*>(job.kept + (r % 2) * job.kept_slot);
  };
  auto compute_row = [&](size_t r) {
    mean_row<NC>(px, job.rows, r, job.groups, w, means_of(r),
                 job.by_area ? job.sums + (r % 3) * sums_len : nullptr, kept_of(r));
  };

  compute_row(0);
  if (h > 1) compute_row(1);
  for (size_t y = 0; y < h; ++y) {
    if (y >= 1 && y + 1 < h) compute_row(y + 1);
    const size_t up = y == 0 ? 0 : y - 1;
    const size_t down = y + 1 < h ? y + 1 : h - 1;
    const float* const neighbours[3] = {means_of(up), means_of(y), means_of(down)};
    guidance_row<NC>(neighbours, w, job.recip_kernel_sum, job.guide);
    float* out_row = job.out + y * row_len;
    if (job.by_area) {
      area_row<NC>(job.sums + (y % 3) * sums_len, job.guide, w, out_row);
    } else {
      WeightedRow<NC, Px>(px, job, y, out_row).run(kept_of(y));
    }
  }
}

constexpr DpidKernels kKernels = {
    static_cast<size_t>(L),
    {&downscale<1, Pixels<true>>, &downscale<3, Pixels<true>>, &downscale<3, Pixels<false>>},
};

}  // namespace

const DpidKernels& dpid_kernels() noexcept { return kKernels; }

}  // namespace vorelkan::dpid_detail::VORELKAN_KERNEL_NS
