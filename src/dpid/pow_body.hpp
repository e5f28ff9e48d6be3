// The batched power for one kernel set.
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
//
// Every lane computes the same double closed form with the same correctly
// rounded operations (sqrt, *, /), whatever the width, and applies the same
// guard, so every width gives the same bits; lanes that fail the guard call
// powf on their own input.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>

#include "dpid/pow.hpp"
#include "dpid/pow_forms.hpp"
#include "simd/intrinsics.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

// (1 - 2g)(1 - 2^-20), with g = kPowGuard / 2^29 float ulps: see run_root.
constexpr double kRootBound =
    (1.0 - 2.0 * static_cast<double>(kPowGuard) / 536870912.0) * (1.0 - 1.0 / 1048576.0);

// One lane: the rounded closed form where the guard allows it, else powf.
template <PowForm F>
inline float lane(float d, float l) {
  const double y = closed_form<F>(static_cast<double>(d));
  return guard_passes(y) ? static_cast<float>(y) : ::powf(d, l);
}

// The lanes of a batch that must call powf after all, with their inputs.
// The vector loops only note them; they are raised together after the loop
// (or when the list is full), where no vector register is live: a call
// clobbers every one, and a loop that called powf in its midst would save
// and restore them around each call, which cost several times the call.
class Deferred {
 public:
  Deferred(float* values, float l) : values_(values), l_(l) {}

  // The lanes whose bit in `kept` is clear, of the `Lanes` whose inputs are
  // at `inputs` and whose results go to values[at ...].
  template <int Lanes>
  void note(std::size_t at, unsigned kept, const float* inputs) {
    for (int k = 0; k < Lanes; ++k) {
      if (!((kept >> k) & 1)) {
        index_[count_] = at + static_cast<std::size_t>(k);
        input_[count_++] = inputs[k];
      }
    }
    if (count_ > kCapacity) flush();
  }

  // The same where the inputs are still in a register: store_inputs(float*)
  // writes them out only when some lane needs powf.
  template <int Lanes, typename StoreInputs>
  void note_unkept(std::size_t at, unsigned kept, StoreInputs&& store_inputs) {
    if (kept == (1u << Lanes) - 1) return;
    float inputs[Lanes];
    store_inputs(inputs);
    note<Lanes>(at, kept, inputs);
  }

  // Raises every noted lane.
  __attribute__((noinline)) void flush() {
    for (std::size_t k = 0; k < count_; ++k) values_[index_[k]] = ::powf(input_[k], l_);
    count_ = 0;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  float* values_;
  float l_;
  std::size_t count_ = 0;
  std::size_t index_[kCapacity + 16];
  float input_[kCapacity + 16];
};

#if defined(VORELKAN_TARGET_AVX512) || defined(VORELKAN_TARGET_AVX2)
typedef float Float8 __attribute__((vector_size(32)));
typedef std::uint32_t Bits8 __attribute__((vector_size(32)));
#if defined(VORELKAN_TARGET_AVX512)
typedef float Float16 __attribute__((vector_size(64)));
typedef std::uint32_t Bits16 __attribute__((vector_size(64)));
#endif

// The guard of run_root for l = 0.5 in float arithmetic, written once for
// 8 and 16 lanes (the double form and why it holds are at the AVX-512
// copy's eight-lane test): the residual r = d - s * s is exact in float too
// when s is split into its upper and lower 12 significand bits, s = h + t.
// With u the square of s's ulp, h * h, h * t and t * t are exact (24 bits
// each), and so are d - h * h (a multiple of 2^22 u below 2^38 u), then
// minus 2 h t (what is left is a multiple of 2^13 u below 2^25 u) and then
// minus t * t (r itself, an integer multiple of u of at most 2^24), as long
// as nothing underflows or overflows, which holds for d in [2^-100,
// 2^100); other inputs call powf.  The bound is s ulp(s) (exact) times 1 -
// 2^-6 - 2^-19, which rounds to at least 7 u less than the double test's
// (1 - 2g)(1 - 2^-20) s ulp(s): every lane this keeps, that one keeps as
// well.  All ones in the lanes kept.
template <typename F, typename B>
inline B root_lanes_kept(F d, F s) {
  const F high = (F)((B)s & 0xfffff000u);
  const F low = s - high;
  const F cross = high * low;
  const F r = ((d - high * high) - (cross + cross)) - low * low;
  const F magnitude = (F)((B)r & 0x7fffffffu);
  // ulp(s) = 2^(exponent(s) - 23), a normal float for every root here.
  const F ulp = (F)(((B)s & 0x7f800000u) - (23u << 23));
  const F bound = (s * ulp) * (1.0f - 0x1p-6f - 0x1p-19f);
  // 2^-100 <= d < 2^100, as unsigned bit patterns: (127 - 100) << 23 and
  // (127 + 100) << 23.
  const B in_range = (B)(((B)d - (27u << 23)) < ((227u - 27u) << 23));
  return in_range & (B)(magnitude < bound);
}
#endif

#if defined(VORELKAN_TARGET_AVX512)

inline __m512d root8(__m512d x) { return _mm512_sqrt_pd(x); }

template <PowForm F>
VORELKAN_KERNEL_ENTRY void run(float* values, std::size_t n, float l) {
  const __m512i lowest = _mm512_set1_epi64(kPowLowest);
  const __m512i highest = _mm512_set1_epi64(kPowHighest);
  const __m512i low29 = _mm512_set1_epi64(kLow29);
  const __m512i band_low = _mm512_set1_epi64(kBandLow);
  const __m512i band_high = _mm512_set1_epi64(kBandHigh);
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_loadu_ps(values + i);
    const __m512d y = closed_form<F>(_mm512_cvtps_pd(d), root8);
    const __m512i b = _mm512_castpd_si512(y);
    const __m512i m = _mm512_and_si512(b, low29);
    const __mmask8 ok = _mm512_cmpge_epi64_mask(b, lowest) & _mm512_cmplt_epi64_mask(b, highest) &
                        (_mm512_cmplt_epi64_mask(m, band_low) | _mm512_cmpgt_epi64_mask(m, band_high));
    _mm256_storeu_ps(values + i, _mm512_cvtpd_ps(y));
    deferred.note_unkept<8>(i, ok, [&](float* in) { _mm256_storeu_ps(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<F>(values[i], l);
}

// l = 0.5 without a double square root, which is the slow part above: the
// float root s = sqrtf(d) is correctly rounded, and it is powf(d, 0.5)
// wherever the true root lies well inside the rounding interval of s.  How
// far inside follows from the residual d - s * s, which double arithmetic
// gives exactly (s * s has 48 bits, and d is within a factor 2 of it): the
// root is r / (2 s) + ... above s, so |r| < (1 - 2g) s ulp(s), with g the
// guard band in float ulps, keeps it g away from both midpoints (the
// factor 1 - 2^-20 covers the neglected terms).  Zero, infinite and NaN
// inputs fail the test and call powf.
inline __mmask8 root_far_from_midpoint(__m256 d, __m256 s) {
  const __m512d dd = _mm512_cvtps_pd(d);
  const __m512d sd = _mm512_cvtps_pd(s);
  const __m512d r = _mm512_sub_pd(dd, _mm512_mul_pd(sd, sd));
  // ulp(s) = 2^(exponent(s) - 23), a normal float for every root here.
  const __m256i ulp_bits = _mm256_sub_epi32(
      _mm256_and_si256(_mm256_castps_si256(s), _mm256_set1_epi32(0x7f800000)),
      _mm256_set1_epi32(23 << 23));
  const __m512d ulp = _mm512_cvtps_pd(_mm256_castsi256_ps(ulp_bits));
  const __m512d bound = _mm512_mul_pd(_mm512_mul_pd(sd, ulp), _mm512_set1_pd(kRootBound));
  const __m512d magnitude = _mm512_castsi512_pd(
      _mm512_and_si512(_mm512_castpd_si512(r), _mm512_set1_epi64(0x7fffffffffffffff)));
  return _mm512_cmp_pd_mask(magnitude, bound, _CMP_LT_OQ);
}

// The same test for 16 lanes in float arithmetic, where it costs a third
// less (root_lanes_kept).
inline __mmask16 root_far_from_midpoint(__m512 d, __m512 s) {
  const Bits16 kept = root_lanes_kept<Float16, Bits16>((Float16)d, (Float16)s);
  return _mm512_test_epi32_mask((__m512i)kept, (__m512i)kept);
}

VORELKAN_KERNEL_ENTRY void run_root(float* values, std::size_t n, float l) {
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_loadu_ps(values + i);
    // Two 8-lane roots, quicker than one 16-lane root where one unit
    // serves the 16 lanes in two halves.
    const __m256 low = _mm256_sqrt_ps(_mm512_castps512_ps256(d));
    const __m256 high = _mm256_sqrt_ps(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1)));
    const __m512 s = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
    const __mmask16 ok = root_far_from_midpoint(d, s);
    _mm512_storeu_ps(values + i, s);
    deferred.note_unkept<16>(i, ok, [&](float* in) { _mm512_storeu_ps(in, d); });
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_loadu_ps(values + i);
    const __m256 s = _mm256_sqrt_ps(d);
    const __mmask8 ok = root_far_from_midpoint(d, s);
    _mm256_storeu_ps(values + i, s);
    deferred.note_unkept<8>(i, ok, [&](float* in) { _mm256_storeu_ps(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<PowForm::sqrt>(values[i], l);
}

#elif defined(VORELKAN_TARGET_AVX2)

inline __m256d root4(__m256d x) { return _mm256_sqrt_pd(x); }

template <PowForm F>
VORELKAN_KERNEL_ENTRY void run(float* values, std::size_t n, float l) {
  const __m256i lowest_less = _mm256_set1_epi64x(kPowLowest - 1);
  const __m256i highest = _mm256_set1_epi64x(kPowHighest);
  const __m256i low29 = _mm256_set1_epi64x(kLow29);
  const __m256i band_low = _mm256_set1_epi64x(kBandLow);
  const __m256i band_high = _mm256_set1_epi64x(kBandHigh);
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 d = _mm_loadu_ps(values + i);
    const __m256d y = closed_form<F>(_mm256_cvtps_pd(d), root4);
    const __m256i b = _mm256_castpd_si256(y);
    const __m256i m = _mm256_and_si256(b, low29);
    const __m256i in_range =
        _mm256_and_si256(_mm256_cmpgt_epi64(b, lowest_less), _mm256_cmpgt_epi64(highest, b));
    const __m256i off_band =
        _mm256_or_si256(_mm256_cmpgt_epi64(band_low, m), _mm256_cmpgt_epi64(m, band_high));
    const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(in_range, off_band)));
    _mm_storeu_ps(values + i, _mm256_cvtpd_ps(y));
    deferred.note_unkept<4>(i, static_cast<unsigned>(ok), [&](float* in) { _mm_storeu_ps(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<F>(values[i], l);
}

// l = 0.5 as in the AVX-512 copy, eight lanes a vector: the float root,
// kept where its residual, formed in float (root_lanes_kept), places the
// true root well inside its rounding interval.
inline int root_far_from_midpoint(__m256 d, __m256 s) {
  return _mm256_movemask_ps((__m256)root_lanes_kept<Float8, Bits8>((Float8)d, (Float8)s));
}

VORELKAN_KERNEL_ENTRY void run_root(float* values, std::size_t n, float l) {
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_loadu_ps(values + i);
    const __m256 s = _mm256_sqrt_ps(d);
    const int ok = root_far_from_midpoint(d, s);
    _mm256_storeu_ps(values + i, s);
    deferred.note_unkept<8>(i, static_cast<unsigned>(ok), [&](float* in) { _mm256_storeu_ps(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<PowForm::sqrt>(values[i], l);
}

#elif defined(VORELKAN_TARGET_NEON)

// Two doubles to a q register: four floats are widened into two halves,
// each computed and guarded in a register of its own, as the AVX2 copy
// does with one register of four.
typedef double Double2 __attribute__((vector_size(16)));

inline Double2 root2(Double2 x) { return (Double2)vsqrtq_f64((float64x2_t)x); }

// Bit k set where lane k of the four (low half first) is all ones.
inline unsigned lane_bits(uint64x2_t low, uint64x2_t high) {
  const uint32x4_t all = vcombine_u32(vmovn_u64(low), vmovn_u64(high));
  const uint32x4_t weights = {1, 2, 4, 8};
  return vaddvq_u32(vandq_u32(all, weights));
}

// The guard of guard_passes on both lanes: a normal float result, and the
// bits below the float's last place off the band around the midpoint.
inline uint64x2_t guard_lanes(float64x2_t y) {
  const int64x2_t b = vreinterpretq_s64_f64(y);
  const int64x2_t m = vandq_s64(b, vdupq_n_s64(kLow29));
  const uint64x2_t in_range =
      vandq_u64(vcgeq_s64(b, vdupq_n_s64(kPowLowest)), vcltq_s64(b, vdupq_n_s64(kPowHighest)));
  const uint64x2_t off_band =
      vorrq_u64(vcltq_s64(m, vdupq_n_s64(kBandLow)), vcgtq_s64(m, vdupq_n_s64(kBandHigh)));
  return vandq_u64(in_range, off_band);
}

template <PowForm F>
VORELKAN_KERNEL_ENTRY void run(float* values, std::size_t n, float l) {
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t d = vld1q_f32(values + i);
    const float64x2_t low = (float64x2_t)closed_form<F>((Double2)vcvt_f64_f32(vget_low_f32(d)), root2);
    const float64x2_t high = (float64x2_t)closed_form<F>((Double2)vcvt_high_f64_f32(d), root2);
    vst1q_f32(values + i, vcvt_high_f32_f64(vcvt_f32_f64(low), high));
    const unsigned ok = lane_bits(guard_lanes(low), guard_lanes(high));
    deferred.note_unkept<4>(i, ok, [&](float* in) { vst1q_f32(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<F>(values[i], l);
}

// l = 0.5 as in the AVX-512 copy: the float root, kept where the exact
// residual places the true root well inside its rounding interval.
inline uint64x2_t root_far_from_midpoint(float64x2_t d, float64x2_t s, float64x2_t ulp) {
  const float64x2_t r = vsubq_f64(d, vmulq_f64(s, s));
  const float64x2_t bound = vmulq_f64(vmulq_f64(s, ulp), vdupq_n_f64(kRootBound));
  return vcltq_f64(vabsq_f64(r), bound);
}

inline unsigned root_far_from_midpoint(float32x4_t d, float32x4_t s) {
  // ulp(s) = 2^(exponent(s) - 23), a normal float for every root here.
  const float32x4_t ulp = vreinterpretq_f32_s32(vsubq_s32(
      vandq_s32(vreinterpretq_s32_f32(s), vdupq_n_s32(0x7f800000)), vdupq_n_s32(23 << 23)));
  const uint64x2_t low = root_far_from_midpoint(vcvt_f64_f32(vget_low_f32(d)), vcvt_f64_f32(vget_low_f32(s)),
                                                vcvt_f64_f32(vget_low_f32(ulp)));
  const uint64x2_t high =
      root_far_from_midpoint(vcvt_high_f64_f32(d), vcvt_high_f64_f32(s), vcvt_high_f64_f32(ulp));
  return lane_bits(low, high);
}

VORELKAN_KERNEL_ENTRY void run_root(float* values, std::size_t n, float l) {
  Deferred deferred(values, l);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t d = vld1q_f32(values + i);
    const float32x4_t s = vsqrtq_f32(d);
    const unsigned ok = root_far_from_midpoint(d, s);
    vst1q_f32(values + i, s);
    deferred.note_unkept<4>(i, ok, [&](float* in) { vst1q_f32(in, d); });
  }
  deferred.flush();
  for (; i < n; ++i) values[i] = lane<PowForm::sqrt>(values[i], l);
}

#else

template <PowForm F>
VORELKAN_KERNEL_ENTRY void run(float* values, std::size_t n, float l) {
  for (std::size_t i = 0; i < n; ++i) values[i] = lane<F>(values[i], l);
}

#endif

VORELKAN_KERNEL_ENTRY void pow_batch(float* values, std::size_t n, float l, PowForm form) {
  switch (form) {
    case PowForm::identity:
      return;  // powf(d, 1) == d for every non-negative float, NaN aside
#if defined(VORELKAN_TARGET_AVX512) || defined(VORELKAN_TARGET_AVX2) || defined(VORELKAN_TARGET_NEON)
    case PowForm::sqrt: return run_root(values, n, l);
#else
    case PowForm::sqrt: return run<PowForm::sqrt>(values, n, l);
#endif
    case PowForm::square: return run<PowForm::square>(values, n, l);
    case PowForm::reciprocal: return run<PowForm::reciprocal>(values, n, l);
    case PowForm::fourth_root: return run<PowForm::fourth_root>(values, n, l);
    case PowForm::three_halves: return run<PowForm::three_halves>(values, n, l);
    case PowForm::reciprocal_sqrt: return run<PowForm::reciprocal_sqrt>(values, n, l);
    case PowForm::general: break;
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = ::powf(values[i], l);
}

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
