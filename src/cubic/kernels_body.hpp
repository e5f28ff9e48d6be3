// Bodies of the bicubic kernels.
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
//
// Every lane of a vector is a different output element with its own sum,
// started at +0 and added to in ascending tap order, the product rounded to
// 32 bits before the addition.  The build compiles this without contraction
// (-ffp-contract=off), so `acc + w * s` never becomes a fused multiply-add.
#pragma once

#include <cstring>

#include "cubic/kernels.hpp"
#include "simd/lanes_body.hpp"

namespace vorelkan::cubic::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;
using std::size_t;

#if VORELKAN_VEC_BYTES == 64
typedef Float16 Wide;
typedef Float8 Wide24;  // 24 lanes split into whole vectors
#elif VORELKAN_VEC_BYTES == 32
typedef Float8 Wide;
typedef Float8 Wide24;
#else
typedef Float4 Wide;
typedef Float4 Wide24;
#endif

// The row pass.

// Accumulator vectors per register block of the row pass, leaving registers
// for the loaded samples.
constexpr size_t kRowGroups = 8;

template <size_t Groups>
inline void row_block(const float* const* rows, const float* weights, size_t taps, size_t x,
                      float* out) {
  constexpr size_t W = sizeof(Wide) / sizeof(float);
  // Every sum starts at +0 (so that a -0 product gives +0): the first tap is
  // added to an explicit zero rather than to a zero-filled array, which GCC
  // would clear through memory on every block.
  const Wide zero = {};
  Wide acc[Groups];
  if (taps == 0) {
    for (size_t g = 0; g < Groups; ++g) acc[g] = zero;
  } else {
    const float weight = weights[0];
    const float* sample = rows[0] + x;
    for (size_t g = 0; g < Groups; ++g) acc[g] = zero + weight * load<Wide>(sample + W * g);
  }
  for (size_t t = 1; t < taps; ++t) {
    const float weight = weights[t];
    const float* sample = rows[t] + x;
    for (size_t g = 0; g < Groups; ++g) acc[g] = acc[g] + weight * load<Wide>(sample + W * g);
  }
  for (size_t g = 0; g < Groups; ++g) store(out + x + W * g, acc[g]);
}

VORELKAN_KERNEL_ENTRY void rows_kernel(const float* const* rows, const float* weights, size_t taps, size_t span,
                 float* out) {
  constexpr size_t W = sizeof(Wide) / sizeof(float);
  size_t x = 0;
  for (; x + W * kRowGroups <= span; x += W * kRowGroups) {
    row_block<kRowGroups>(rows, weights, taps, x, out);
  }
  for (; x + W <= span; x += W) row_block<1>(rows, weights, taps, x, out);
  for (; x < span; ++x) {
    float acc = 0.0f;
    for (size_t t = 0; t < taps; ++t) acc = acc + weights[t] * rows[t][x];
    out[x] = acc;
  }
}

// The column pass.

VORELKAN_KERNEL_ENTRY void gather1_kernel(const float* const* row, size_t count, size_t cols, size_t lanes,
                    float* strip) {
  for (size_t c = 0; c < cols; ++c) {
    float* column = strip + c * lanes;
    for (size_t b = 0; b < count; ++b) column[b] = row[b][c];
  }
}

#if defined(VORELKAN_TARGET_NEON)
// Columns four at a time (each with a next column), so that every row
// pointer is read once per four pixels; the same four-float moves, row
// after row.  A row's spill lands on the next row's slot, written after it;
// the last row's would land on the next column's first slot, here written
// before it, so that row is copied exactly.  Returns the columns done.
size_t gather3_column_quads(const float* const* row, size_t count, size_t cols, size_t lanes,
                            float* strip) {
  size_t c = 0;
  for (; c + 4 < cols; c += 4) {
    float* column = strip + c * lanes;
    size_t b = 0;
    for (; b + 1 < count; ++b) {
      const float* from = row[b] + 3 * c;
      float* to = column + 3 * b;
      const float32x4_t p0 = vld1q_f32(from), p1 = vld1q_f32(from + 3);
      const float32x4_t p2 = vld1q_f32(from + 6), p3 = vld1q_f32(from + 9);
      vst1q_f32(to, p0);
      vst1q_f32(to + lanes, p1);
      vst1q_f32(to + 2 * lanes, p2);
      vst1q_f32(to + 3 * lanes, p3);
    }
    const float* from = row[b] + 3 * c;
    float* to = column + 3 * b;
    for (size_t j = 0; j < 4; ++j) std::memcpy(to + j * lanes, from + 3 * j, 3 * sizeof(float));
  }
  return c;
}
#endif

#if defined(VORELKAN_TARGET_AVX2)
// Readable floats that pack_pixels8 needs before and from each pixel.
constexpr size_t kPackBefore = 7;
constexpr size_t kPackFrom = 10;

// The first three floats at pixel(0), ..., pixel(7) as 24 floats at `to`,
// in three 8-float stores that neither overlap nor spill.  Each store's
// lanes come from 8-float loads displaced so that the pixels they hold sit
// where the store wants them, blended together: blends run on every vector
// port, where permutations share one or two, and the stores are one fewer
// than four overlapping ones, none of them split over two cache lines when
// `to` is 32-byte aligned.  The floats read beside the pixels are
// blended away, never computed on.
template <typename Pixel>
inline void pack_pixels8(Pixel pixel, float* to) {
  const __m256 v0 = _mm256_blend_ps(
      _mm256_blend_ps(_mm256_loadu_ps(pixel(0)), _mm256_loadu_ps(pixel(1) - 3), 0x38),
      _mm256_loadu_ps(pixel(2) - 6), 0xC0);
  const __m256 v1 = _mm256_blend_ps(
      _mm256_blend_ps(
          _mm256_blend_ps(_mm256_loadu_ps(pixel(2) + 2), _mm256_loadu_ps(pixel(3) - 1), 0x0E),
          _mm256_loadu_ps(pixel(4) - 4), 0x70),
      _mm256_loadu_ps(pixel(5) - 7), 0x80);
  const __m256 v2 = _mm256_blend_ps(
      _mm256_blend_ps(_mm256_loadu_ps(pixel(5) + 1), _mm256_loadu_ps(pixel(6) - 2), 0x1C),
      _mm256_loadu_ps(pixel(7) - 5), 0xE0);
  _mm256_storeu_ps(to, v0);
  _mm256_storeu_ps(to + 8, v1);
  _mm256_storeu_ps(to + 16, v2);
}

// Strip columns [c0, c1) of eight rows, each packed: the rows' pointers
// are held in registers, apart from the strip, into which every store would
// otherwise make the compiler read them again.
void pack_columns(const float* const* row, size_t c0, size_t c1, float* strip) {
  const float* const r0 = row[0];
  const float* const r1 = row[1];
  const float* const r2 = row[2];
  const float* const r3 = row[3];
  const float* const r4 = row[4];
  const float* const r5 = row[5];
  const float* const r6 = row[6];
  const float* const r7 = row[7];
  for (size_t c = c0; c < c1; ++c) {
    const size_t x = 3 * c;
    pack_pixels8(
        [&](size_t b) {
          const float* const rows[8] = {r0, r1, r2, r3, r4, r5, r6, r7};
          return rows[b] + x;
        },
        strip + c * 24);
  }
}

// Columns [0, cols - 1).  In a full strip, a column with room around it in
// every row is packed (pack_pixels8).  Elsewhere two rows a step: each
// row's pixel as four floats in one half of a vector, the pair's six floats
// moved to the front by one permutation and stored as eight.  The two extra
// floats land on the next pair's first slots (or, in a full strip, the next
// column's), written after them; a short strip's last rows are moved
// exactly, so that its unused lanes keep their zeros.  The last column is
// left to the caller.
void gather3_row_pairs(const float* const* row, size_t count, size_t cols, size_t lanes,
                       float* strip) {
  const bool full = count * 3 == lanes;
  const __m256i front = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const size_t pairs = full ? count : count & ~size_t{1};
  // In a short strip the last pair's spill would pass its rows: moved below.
  const size_t paired = full || pairs < 2 ? pairs : pairs - 2;
  // A packed column c reads floats [3c - kPackBefore, 3c + kPackFrom) of
  // each row given, which columns [3, cols - 3) have.
  const size_t pack_lo = 3;
  const size_t pack_hi = count == 8 && lanes == 24 && cols > 6 ? cols - 3 : 0;
  for (size_t c = 0; c + 1 < cols; ++c) {
    float* column = strip + c * lanes;
    if (c == pack_lo && c < pack_hi) {
      pack_columns(row, c, pack_hi, strip);
      c = pack_hi - 1;
      continue;
    }
    size_t b = 0;
    for (; b < paired; b += 2) {
      const __m256 both = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[b] + 3 * c)),
                                               _mm_loadu_ps(row[b + 1] + 3 * c), 1);
      _mm256_storeu_ps(column + 3 * b, _mm256_permutevar8x32_ps(both, front));
    }
    for (; b + 1 < count; ++b) store(column + 3 * b, load<Float4>(row[b] + 3 * c));
    if (b < count) std::memcpy(column + 3 * b, row[b] + 3 * c, 3 * sizeof(float));
  }
}
#endif

// Three floats per (row, column).  Inside the strip each is moved with one
// four-float load and store; the fourth float lands on the next row's slot
// (or the next column's first slot), which is written after it.  Exact
// three-float copies where the extra float would fall outside the source
// row or onto a slot nothing overwrites.
VORELKAN_KERNEL_ENTRY void gather3_kernel(const float* const* row, size_t count, size_t cols, size_t lanes,
                    float* strip) {
  if (cols == 0) return;
  const bool full = count * 3 == lanes;
  size_t first = 0;
#if defined(VORELKAN_TARGET_NEON)
  if (count != 0) first = gather3_column_quads(row, count, cols, lanes, strip);
#elif defined(VORELKAN_TARGET_AVX2)
  gather3_row_pairs(row, count, cols, lanes, strip);
  first = cols - 1;
#endif
  for (size_t c = first; c + 1 < cols; ++c) {
    float* column = strip + c * lanes;
    size_t b = 0;
    for (; b + 1 < count; ++b) store(column + 3 * b, load<Float4>(row[b] + 3 * c));
    if (full) {
      store(column + 3 * b, load<Float4>(row[b] + 3 * c));
    } else {
      std::memcpy(column + 3 * b, row[b] + 3 * c, 3 * sizeof(float));
    }
  }
  float* last = strip + (cols - 1) * lanes;
  for (size_t b = 0; b < count; ++b) {
    std::memcpy(last + 3 * b, row[b] + 3 * (cols - 1), 3 * sizeof(float));
  }
}

VORELKAN_KERNEL_ENTRY void scatter1_kernel(const float* result, size_t count, size_t outputs, size_t lanes,
                     float* const* out) {
  for (size_t b = 0; b < count; ++b) {
    float* to = out[b];
    for (size_t i = 0; i < outputs; ++i) to[i] = result[i * lanes + b];
  }
}

// The same overlap as gather3, the other way: the fourth float written to an
// output row is the next pixel's first, written straight after.  The last
// pixel of each row is copied exactly.
VORELKAN_KERNEL_ENTRY void scatter3_kernel(const float* result, size_t count, size_t outputs, size_t lanes,
                     float* const* out) {
  if (outputs == 0) return;
  for (size_t b = 0; b < count; ++b) {
    float* to = out[b];
    const float* from = result + 3 * b;
    size_t i = 0;
#if defined(VORELKAN_TARGET_NEON)
    // Four pixels a step, the same moves: loads at fixed displacements from
    // one register, and the stores in order, each spill written over by the
    // next.
    for (; i + 4 < outputs; i += 4) {
      const float* slot = from + i * lanes;
      const float32x4_t p0 = vld1q_f32(slot), p1 = vld1q_f32(slot + lanes);
      const float32x4_t p2 = vld1q_f32(slot + 2 * lanes), p3 = vld1q_f32(slot + 3 * lanes);
      float* pixel = to + 3 * i;
      vst1q_f32(pixel, p0);
      vst1q_f32(pixel + 3, p1);
      vst1q_f32(pixel + 6, p2);
      vst1q_f32(pixel + 9, p3);
    }
#endif
#if defined(VORELKAN_TARGET_AVX2)
    // Eight pixels a step, packed: the result has a row of `lanes` floats
    // before and after it, which covers what pack_pixels8 reads beside the
    // pixels.
    if (lanes >= kPackBefore && lanes >= kPackFrom) {
      for (; i + 8 <= outputs; i += 8) {
        pack_pixels8([&](size_t j) { return from + (i + j) * lanes; }, to + 3 * i);
      }
      if (i == outputs) continue;
    }
#endif
    for (; i + 1 < outputs; ++i) store(to + 3 * i, load<Float4>(from + i * lanes));
    std::memcpy(to + 3 * (outputs - 1), from + (outputs - 1) * lanes, 3 * sizeof(float));
  }
}

// P outputs at a time keep several independent sums in flight, so the loop
// is not bound by the latency of one addition chain.
template <typename V, size_t Lanes, size_t P>
inline void columns_block(const float* strip, const float* weights, const std::uint64_t* indices,
                          size_t i, size_t taps, float* out) {
  constexpr size_t W = sizeof(V) / sizeof(float);
  constexpr size_t G = Lanes / W;
  static_assert(G * W == Lanes, "whole vectors");
  V acc[P][G] = {};  // +0 start, as in the row pass
  for (size_t t = 0; t < taps; ++t) {
    for (size_t p = 0; p < P; ++p) {
      const float weight = weights[(i + p) * taps + t];
      const float* sample = strip + indices[(i + p) * taps + t] * Lanes;
      for (size_t g = 0; g < G; ++g) acc[p][g] = acc[p][g] + weight * load<V>(sample + W * g);
    }
  }
  for (size_t p = 0; p < P; ++p) {
    for (size_t g = 0; g < G; ++g) store(out + (i + p) * Lanes + W * g, acc[p][g]);
  }
}

template <typename V, size_t Lanes, size_t P>
VORELKAN_KERNEL_ENTRY void columns_kernel(const float* strip, const float* weights, const std::uint64_t* indices,
                    size_t outputs, size_t taps, float* out) {
  size_t i = 0;
  for (; i + P <= outputs; i += P) columns_block<V, Lanes, P>(strip, weights, indices, i, taps, out);
  for (; i < outputs; ++i) columns_block<V, Lanes, 1>(strip, weights, indices, i, taps, out);
}

#if defined(VORELKAN_TARGET_AVX512)
// Rows of one block, R at a time: R independent sums in flight and R source
// streams, the block's weights loaded once for all of them.
template <size_t R>
inline void direct_block(const float* const* rows, const DirectColumns& plan, size_t b,
                         float* const* out) {
  const size_t taps = plan.taps;
  const __m512i index = _mm512_loadu_si512(plan.block_index + 16 * b);
  const __mmask16 far = plan.block_far[b];
  const __m512i index_far = _mm512_sub_epi32(index, _mm512_set1_epi32(16));
  const float* weight = plan.block_weights + b * taps * 16;
  const size_t chans = plan.chans;
  const std::size_t first = chans * plan.block_base[b];
  __m512 acc[R];
  for (size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();  // +0 start, as in the strip kernels
  for (size_t t = 0; t < taps; ++t) {
    const __m512 w = _mm512_loadu_ps(weight + 16 * t);
    for (size_t r = 0; r < R; ++r) {
      const float* window = rows[r] + first + chans * t;
      const __m512 middle = _mm512_loadu_ps(window + 16);
      __m512 samples = _mm512_permutex2var_ps(_mm512_loadu_ps(window), index, middle);
      if (far != 0) {
        // Floats 32 .. 47 of the window come from the third vector: index
        // - 16 picks them from the (second, third) pair.
        samples = _mm512_mask_blend_ps(
            far, samples, _mm512_permutex2var_ps(middle, index_far, _mm512_loadu_ps(window + 32)));
      }
      acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(w, samples));
    }
  }
  const __mmask16 used = plan.block_used[b];
  for (size_t r = 0; r < R; ++r) _mm512_mask_storeu_ps(out[r] + chans * plan.block_x[b], used, acc[r]);
}

// One output pixel outside the blocks, R rows at a time: each row's channels
// sit in the low lanes of its own vector, so the R sums run side by side
// rather than one channel after another.
template <size_t R>
inline void direct_single(const float* const* rows, const DirectColumns& plan, std::uint64_t x,
                          float* const* out) {
  const size_t taps = plan.taps;
  const size_t chans = plan.chans;
  const __mmask16 used = static_cast<__mmask16>((1u << chans) - 1);
  const float* weight = plan.weights + x * taps;
  const std::uint64_t* index = plan.indices + x * taps;
  __m512 acc[R];
  for (size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (size_t t = 0; t < taps; ++t) {
    const __m512 w = _mm512_set1_ps(weight[t]);
    const size_t at = chans * index[t];
    for (size_t r = 0; r < R; ++r) {
      acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(w, _mm512_maskz_loadu_ps(used, rows[r] + at)));
    }
  }
  for (size_t r = 0; r < R; ++r) _mm512_mask_storeu_ps(out[r] + chans * x, used, acc[r]);
}

VORELKAN_KERNEL_ENTRY void columns_direct_kernel(const float* const* rows, size_t count, const DirectColumns& plan,
                           float* const* out) {
  for (size_t b = 0; b < plan.blocks; ++b) {
    size_t r = 0;
    for (; r + 4 <= count; r += 4) direct_block<4>(rows + r, plan, b, out + r);
    for (; r < count; ++r) direct_block<1>(rows + r, plan, b, out + r);
  }
  for (size_t s = 0; s < plan.singles; ++s) {
    const std::uint64_t x = plan.single_x[s];
    size_t r = 0;
    for (; r + 4 <= count; r += 4) direct_single<4>(rows + r, plan, x, out + r);
    for (; r < count; ++r) direct_single<1>(rows + r, plan, x, out + r);
  }
}
#endif

#if defined(VORELKAN_TARGET_AVX2)
// One pixel's three floats in the low lanes, the fourth +0, without reading
// past them.
inline __m128 pixel_exact(const float* p) {
  return _mm_maskload_ps(p, _mm_setr_epi32(-1, -1, -1, 0));
}

inline __m128 pixel_load(const float* p, bool exact) { return exact ? pixel_exact(p) : _mm_loadu_ps(p); }

// Output pixels x and x + 1 of R rows, in the low and high halves: R sums in
// flight, the pair's weights and source offsets loaded once for all rows.
// The low half's fourth lane is stored over pixel x + 1's first float, which
// the high half then writes; the high half's lands on pixel x + 2's, written
// by the next pair, except for the row's last pixel, stored exactly.
template <size_t R, bool Exact>
inline void pixel_pair(const float* const* rows, const PixelColumns& plan, size_t x, bool last,
                       float* const* out) {
  const size_t taps = plan.taps;
  const float* w0 = plan.weights + x * taps;
  const float* w1 = w0 + taps;
  const std::uint64_t* i0 = plan.indices + x * taps;
  const std::uint64_t* i1 = i0 + taps;
  __m256 acc[R];
  for (size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();  // +0 start, as in the strip kernels
  for (size_t t = 0; t < taps; ++t) {
    const __m256 w =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(w0 + t)), _mm_broadcast_ss(w1 + t), 1);
    const size_t a = 3 * i0[t];
    const size_t b = 3 * i1[t];
    for (size_t r = 0; r < R; ++r) {
      const __m256 samples = _mm256_insertf128_ps(
          _mm256_castps128_ps256(pixel_load(rows[r] + a, Exact)), pixel_load(rows[r] + b, Exact), 1);
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(w, samples));
    }
  }
  const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  for (size_t r = 0; r < R; ++r) {
    float* pixel = out[r] + 3 * x;
    _mm_storeu_ps(pixel, _mm256_castps256_ps128(acc[r]));
    if (last) {
      _mm_maskstore_ps(pixel + 3, three, _mm256_extractf128_ps(acc[r], 1));
    } else {
      _mm_storeu_ps(pixel + 3, _mm256_extractf128_ps(acc[r], 1));
    }
  }
}

// The row's last output pixel when the count is odd: three floats stored.
template <size_t R>
inline void pixel_single(const float* const* rows, const PixelColumns& plan, size_t x,
                         float* const* out) {
  const size_t taps = plan.taps;
  const float* weight = plan.weights + x * taps;
  const std::uint64_t* index = plan.indices + x * taps;
  const bool exact = plan.exact[x] != 0;
  __m128 acc[R];
  for (size_t r = 0; r < R; ++r) acc[r] = _mm_setzero_ps();
  for (size_t t = 0; t < taps; ++t) {
    const __m128 w = _mm_broadcast_ss(weight + t);
    const size_t a = 3 * index[t];
    for (size_t r = 0; r < R; ++r) acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(w, pixel_load(rows[r] + a, exact)));
  }
  const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  for (size_t r = 0; r < R; ++r) _mm_maskstore_ps(out[r] + 3 * x, three, acc[r]);
}

// Each row's output pixels in ascending order, so that every spilled float
// is written over afterwards.
template <size_t R>
inline void pixel_rows(const float* const* rows, const PixelColumns& plan, float* const* out) {
  const size_t outputs = plan.outputs;
  size_t x = 0;
  for (; x + 1 < outputs; x += 2) {
    const bool last = x + 2 == outputs;
    if ((plan.exact[x] | plan.exact[x + 1]) != 0) {
      pixel_pair<R, true>(rows, plan, x, last, out);
    } else {
      pixel_pair<R, false>(rows, plan, x, last, out);
    }
  }
  if (x < outputs) pixel_single<R>(rows, plan, x, out);
}

VORELKAN_KERNEL_ENTRY void columns_pixels3_kernel(const float* const* rows, size_t count, const PixelColumns& plan,
                            float* const* out) {
  size_t r = 0;
  for (; r + 8 <= count; r += 8) pixel_rows<8>(rows + r, plan, out + r);
  for (; r + 4 <= count; r += 4) pixel_rows<4>(rows + r, plan, out + r);
  for (; r < count; ++r) pixel_rows<1>(rows + r, plan, out + r);
}
#endif

// Enough sums in flight to cover the addition latency, within the registers.
constexpr size_t outputs_per_block(size_t groups) { return groups >= 4 ? 1 : groups >= 2 ? 2 : 4; }

constexpr size_t kGroups16 = 16 / (sizeof(Wide) / sizeof(float));
constexpr size_t kGroups24 = 24 / (sizeof(Wide24) / sizeof(float));

constexpr CubicKernels kKernels = {
    &rows_kernel,
    &gather1_kernel,
    &gather3_kernel,
    &scatter1_kernel,
    &scatter3_kernel,
    &columns_kernel<Wide, 16, outputs_per_block(kGroups16)>,
    &columns_kernel<Wide24, 24, outputs_per_block(kGroups24)>,
#if defined(VORELKAN_TARGET_AVX512)
    &columns_direct_kernel,
#else
    nullptr,
#endif
#if defined(VORELKAN_TARGET_AVX2)
    &columns_pixels3_kernel,
#else
    nullptr,
#endif
};

}  // namespace
}  // namespace vorelkan::cubic::VORELKAN_KERNEL_NS
