// The lane toolkit of the kernel bodies: vectors of one kernel set's width
// (VORELKAN_VEC_BYTES), loads and stores at any alignment, and the shuffles
// that move pixels of one or three channels into lanes and back.  Values are
// only moved, never computed, except by sqrt_lanes, which is the correctly
// rounded square root of every lane.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/float_rules.hpp"
#include "simd/intrinsics.hpp"

namespace vorelkan::simd::VORELKAN_KERNEL_NS {
namespace {

using std::int64_t;
using std::size_t;

// Lanes of one vector.
constexpr int L = VORELKAN_VEC_BYTES / 4;

typedef float FloatV __attribute__((vector_size(VORELKAN_VEC_BYTES)));
typedef std::int32_t MaskV __attribute__((vector_size(VORELKAN_VEC_BYTES)));
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Mask4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// No alignment is assumed for any load or store.
template <typename V, typename T>
inline V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T, typename V>
inline void store(T* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Moving lanes around.
//
// VORELKAN_SHUFFLE(M, a, b, i...) is lane i[k] of the concatenation a, b in
// lane k, for vectors a and b of one type whose lanes M indexes.  GCC before
// 12 has no __builtin_shufflevector; its __builtin_shuffle moves the same
// lanes given them as a vector of indices.  The changes of width (quarter,
// from_quarters) are copies of whole quarters there.
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define VORELKAN_HAS_SHUFFLEVECTOR 1
#endif
#endif
#if defined(VORELKAN_HAS_SHUFFLEVECTOR)
#define VORELKAN_SHUFFLE(M, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VORELKAN_SHUFFLE(M, a, b, ...) __builtin_shuffle(a, b, M{__VA_ARGS__})
#endif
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
  return VORELKAN_SHUFFLE(MaskV, a, b, VORELKAN_EACH_QUARTER(VORELKAN_UNPACK_LO));
}
inline FloatV unpack_hi(FloatV a, FloatV b) {
  return VORELKAN_SHUFFLE(MaskV, a, b, VORELKAN_EACH_QUARTER(VORELKAN_UNPACK_HI));
}
inline FloatV low_halves(FloatV a, FloatV b) {
  return VORELKAN_SHUFFLE(MaskV, a, b, VORELKAN_EACH_QUARTER(VORELKAN_LOW_HALVES));
}
inline FloatV high_halves(FloatV a, FloatV b) {
  return VORELKAN_SHUFFLE(MaskV, a, b, VORELKAN_EACH_QUARTER(VORELKAN_HIGH_HALVES));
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
#if defined(VORELKAN_HAS_SHUFFLEVECTOR)
  return __builtin_shufflevector(v, v, 4 * Q, 4 * Q + 1, 4 * Q + 2, 4 * Q + 3);
#else
  Float4 q;
  std::memcpy(&q, reinterpret_cast<const char*>(&v) + sizeof q * Q, sizeof q);
  return q;
#endif
}

// The vector whose quarter q is p[4 * q].
inline FloatV from_quarters(const Float4* p) {
#if VORELKAN_VEC_BYTES == 16
  return p[0];
#elif !defined(VORELKAN_HAS_SHUFFLEVECTOR)
  FloatV v;
  for (int q = 0; q < L / 4; ++q) {
    std::memcpy(reinterpret_cast<char*>(&v) + sizeof p[0] * q, &p[4 * q], sizeof p[0]);
  }
  return v;
#elif VORELKAN_VEC_BYTES == 32
  return __builtin_shufflevector(p[0], p[4], 0, 1, 2, 3, 4, 5, 6, 7);
#else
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

// Pixel k's floats {a[k], b[k], c[k], d[k]} stored at out + stride * k, for
// k = 0, 1, ... in order.  With stride 3 each store spills its fourth float
// into the next pixel, which is written after it: the caller's buffer must
// have a pixel after the last.
inline void store_pixels(FloatV a, FloatV b, FloatV c, FloatV d, float* out, size_t stride) {
#if defined(VORELKAN_TARGET_NEON)
  // Stores that interleave three or four registers write the same pixels
  // (without the spilled float, which is written over after it anyway).
  if (stride == 3) {
    vst3q_f32(out, (float32x4x3_t{{(float32x4_t)a, (float32x4_t)b, (float32x4_t)c}}));
    return;
  }
  if (stride == 4) {
    vst4q_f32(out, (float32x4x4_t{{(float32x4_t)a, (float32x4_t)b, (float32x4_t)c, (float32x4_t)d}}));
    return;
  }
#endif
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
#if defined(VORELKAN_TARGET_NEON)
  vst2q_f32(out, (float32x4x2_t{{(float32x4_t)a, (float32x4_t)b}}));
  return;
#endif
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
    return VORELKAN_SHUFFLE(MaskV, w[0], w[1], (K * 2 + T)...);
  } else {
    static_assert(S == 4, "steps of 2 and 4 only");
    const FloatV lo = VORELKAN_SHUFFLE(MaskV, w[0], w[1], (K < L / 2 ? K * 4 + T : 0)...);
    const FloatV hi = VORELKAN_SHUFFLE(MaskV, w[2], w[3], (K < L / 2 ? K * 4 + T : 0)...);
    return VORELKAN_SHUFFLE(MaskV, lo, hi, (K < L / 2 ? K : K + L / 2)...);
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

FloatV splat(float x) {
  FloatV v = {};
  return v + x;
}

// The correctly rounded square root of every lane, as sqrtf.
inline FloatV sqrt_lanes(FloatV x) {
#if defined(VORELKAN_TARGET_AVX512)
  return (FloatV)_mm512_sqrt_ps((__m512)x);
#elif defined(VORELKAN_TARGET_AVX2)
  return (FloatV)_mm256_sqrt_ps((__m256)x);
#elif defined(VORELKAN_TARGET_SSE2)
  return (FloatV)_mm_sqrt_ps((__m128)x);
#elif defined(VORELKAN_TARGET_NEON)
  static_assert(L == 4, "one q register per vector");
  return (FloatV)vsqrtq_f32((float32x4_t)x);
#else
  FloatV root = {};
  for (int k = 0; k < L; ++k) root[k] = __builtin_sqrtf(x[k]);
  return root;
#endif
}

}  // namespace
}  // namespace vorelkan::simd::VORELKAN_KERNEL_NS
