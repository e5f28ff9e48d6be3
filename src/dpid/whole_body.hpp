// The downscaler's pass for l = +-0 where every footprint covers whole
// cells (a whole reduction factor along both axes).
//
// Every coverage is then ((1 * 1) * 1) * 1 = 1, so each weight is exactly 1
// and each product cov * value is the value itself: the footprint's value
// sum is ((0 + v00) + v01) + ... in the order of every footprint sum (rows
// outer, columns inner), its weight sum the cell count, and the output that
// sum divided by the count.  Only the multiplications by 1 are left out;
// every addition and the division are those of the general pass, in the
// same order.  The guidance value is never needed: the weight sum is
// positive.
//
// The sums are formed in the input's own layout: for each input float f of
// a footprint row, the running sum of the floats f, f + cs, ... f + (fx -
// 1) cs (cs the column stride) over the footprint rows, for every f at once
// in vector lanes; the sums that start at a footprint's first cell are the
// ones kept.  So each input row is read once, in order, without moving
// channels between lanes.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include <cstring>
#include <type_traits>

#include "dpid/job.hpp"
#include "simd/lanes_body.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;

// Vectors of running sums in flight: the sums of one footprint are a chain
// of dependent additions, so several vectors of them run side by side.
constexpr size_t kWholeBlock = 4;

// q[k] for k < n: the footprint sum that starts at input float first + k
// of each of the `fy` rows from row0, `row_stride` floats apart.  Every
// float read lies at or before first + n - 1 + (fx - 1) cs of its row.
template <size_t FX>
inline void whole_sums(const float* row0, int64_t row_stride, size_t fy, size_t fx_runtime,
                       int64_t cs, size_t first, size_t n, float* q) {
  const size_t fx = FX != 0 ? FX : fx_runtime;
  size_t k = 0;
  for (; k + kWholeBlock * L <= n; k += kWholeBlock * L) {
    FloatV acc[kWholeBlock];
    for (size_t b = 0; b < kWholeBlock; ++b) acc[b] = FloatV{};  // every sum starts at +0
    for (size_t i = 0; i < fy; ++i) {
      const float* at = row0 + static_cast<int64_t>(i) * row_stride + first + k;
      for (size_t t = 0; t < fx; ++t, at += cs) {
        for (size_t b = 0; b < kWholeBlock; ++b) acc[b] = acc[b] + load<FloatV>(at + b * L);
      }
    }
    for (size_t b = 0; b < kWholeBlock; ++b) store(q + k + b * L, acc[b]);
  }
  for (; k + L <= n; k += L) {
    FloatV acc = {};
    for (size_t i = 0; i < fy; ++i) {
      const float* at = row0 + static_cast<int64_t>(i) * row_stride + first + k;
      for (size_t t = 0; t < fx; ++t, at += cs) acc = acc + load<FloatV>(at);
    }
    store(q + k, acc);
  }
  for (; k < n; ++k) {
    float acc = 0.0f;
    for (size_t i = 0; i < fy; ++i) {
      const float* at = row0 + static_cast<int64_t>(i) * row_stride + first + k;
      for (size_t t = 0; t < fx; ++t, at += cs) acc = acc + *at;
    }
    q[k] = acc;
  }
}

// B / A with A the cell count: the product with its reciprocal where the
// count is a power of two, else the quotient (the same bits either way).
inline float whole_mean(float sum, const DpidJob& job) {
  return job.whole_scale != 0.0f ? sum * job.whole_scale : sum / job.whole_sum;
}

// Output pixels [x0, x1) of a row through the scratch: the sums of a chunk
// of pixels, then the kept ones moved to the output row and divided there.
// Each chunk's output is written after all its input has been read, and
// later chunks and rows read only floats past it (see
// whole_area_may_overwrite_input).
template <int NC>
void whole_area_span(const DpidJob& job, const float* row0, size_t x0, size_t x1, float* out) {
  const size_t fx = job.whole_cols;
  const int64_t cs = job.col_stride;
  const size_t span = fx * static_cast<size_t>(cs);  // input floats per output pixel
  const size_t chunk = kWholeScratch / span;         // output pixels per chunk, at least 1
  float* const q = job.scratch;
  const size_t fy = job.whole_rows;
  const int64_t rs = job.row_stride;
  for (; x0 < x1; x0 += chunk) {
    const size_t stop = x0 + chunk < x1 ? x0 + chunk : x1;
    // The sums that start at each pixel's first cell, channels 0 .. NC - 1.
    const size_t n = (stop - 1 - x0) * span + NC;
    const size_t first = x0 * span;
    switch (fx) {
      case 1: whole_sums<1>(row0, rs, fy, fx, cs, first, n, q); break;
      case 2: whole_sums<2>(row0, rs, fy, fx, cs, first, n, q); break;
      case 3: whole_sums<3>(row0, rs, fy, fx, cs, first, n, q); break;
      case 4: whole_sums<4>(row0, rs, fy, fx, cs, first, n, q); break;
      default: whole_sums<0>(row0, rs, fy, fx, cs, first, n, q); break;
    }
    float* const to = out + x0 * NC;
    const size_t pixels = stop - x0;
    size_t x = 0;
    if constexpr (NC == 3) {
      // Four floats per pixel, the fourth landing on the next pixel's first,
      // which is written after it; the chunk's last pixel exactly.
      const bool by_scale = job.whole_scale != 0.0f;
      const Float4 scale = {job.whole_scale, job.whole_scale, job.whole_scale, job.whole_scale};
      const Float4 count = {job.whole_sum, job.whole_sum, job.whole_sum, job.whole_sum};
      for (; x + 1 < pixels; ++x) {
        const Float4 sums = load<Float4>(q + x * span);
        store(to + 3 * x, by_scale ? sums * scale : sums / count);
      }
    }
    for (; x < pixels; ++x) {
      for (int c = 0; c < NC; ++c) to[x * NC + c] = whole_mean(q[x * span + c], job);
    }
  }
}

#if defined(VORELKAN_TARGET_AVX512)
// Without the scratch: 16 output floats at a time from two or four vectors
// of sums in registers, the kept sums picked out by two-source
// permutations.  For output floats e .. e + 15 (pixel e / NC, channel
// e % NC each) the sums start at input floats span * (e / NC) + e % NC,
// all within 5 span + NC of the first for three channels (15 span + 1 for
// one), so four vectors hold them when span is at most 12 (three channels)
// or 4 (one).  NC blocks of 16 floats are 16 whole pixels.
template <int NC, int FX, int CS>
struct WholeBlocks {
  static constexpr int kSpan = FX * CS;  // input floats per output pixel
  static constexpr int kVectors = (NC == 3 ? 5 * kSpan + NC : 15 * kSpan + 1) <= 32 ? 2 : 4;
  // Per block b of the 16 pixels: its first sum, in floats from the
  // pixels' first; per lane, its sum's float from there modulo 32, and
  // whether it lies in the third or fourth vector.
  int first[NC];
  std::int32_t index[NC][16];
  std::uint16_t high[NC];

  constexpr WholeBlocks() : first(), index(), high() {
    for (int b = 0; b < NC; ++b) {
      const int e0 = 16 * b;
      first[b] = kSpan * (e0 / NC) + e0 % NC;
      for (int j = 0; j < 16; ++j) {
        const int e = e0 + j;
        const int rel = kSpan * (e / NC) + e % NC - first[b];
        index[b][j] = rel % 32;
        if (rel >= 32) high[b] = static_cast<std::uint16_t>(high[b] | (1u << j));
      }
    }
  }
};

template <int NC, int FX, int CS>
constexpr WholeBlocks<NC, FX, CS> kWholeBlocks{};

// The row's output pixels 16 at a time, the last group's loads and stores
// masked to the row's footprints and its output pixels.  Each group's
// output is written after its input has been read.
template <int NC, int FX, int CS>
void whole_area_blocks(const DpidJob& job, const float* row0, float* out) {
  using Blocks = WholeBlocks<NC, FX, CS>;
  constexpr const Blocks& blocks = kWholeBlocks<NC, FX, CS>;
  constexpr int V = Blocks::kVectors;
  constexpr int K = NC * V;  // vectors of sums per 16 pixels
  constexpr size_t span = Blocks::kSpan;
  const size_t w = job.w;
  const size_t fy = job.whole_rows;
  const int64_t rs = job.row_stride;
  // The floats of the row's footprints (every sum kept lies within them).
  const size_t readable = (w * FX - 1) * CS + NC;
  const __m512 scale = _mm512_set1_ps(job.whole_scale);
  const __m512 count = _mm512_set1_ps(job.whole_sum);
  const bool by_scale = job.whole_scale != 0.0f;
  const bool stream = job.whole_stream && (reinterpret_cast<std::uintptr_t>(out) & 63) == 0;
  __m512i index[NC];
  for (int b = 0; b < NC; ++b) index[b] = _mm512_loadu_si512(blocks.index[b]);

  auto group = [&](size_t x, auto tail) {
    constexpr bool kTail = decltype(tail)::value;
    __m512 q[K];
    __mmask16 load_mask[K];
    for (int k = 0; k < K; ++k) {
      q[k] = _mm512_setzero_ps();  // every sum starts at +0
      load_mask[k] = 0xffff;
    }
    const float* row = row0 + x * span;
    for (size_t i = 0; i < fy; ++i, row += rs) {
      for (int t = 0; t < FX; ++t) {
        for (int k = 0; k < K; ++k) {
          const size_t at = blocks.first[k / V] + 16 * (k % V) + t * CS;
          if constexpr (kTail) {
            // Lanes past the row's footprints read nothing: they feed only
            // sums that are not kept.
            const size_t from = x * span + at;
            const size_t left = from < readable ? readable - from : 0;
            load_mask[k] = left >= 16 ? 0xffff : static_cast<__mmask16>((1u << left) - 1);
            q[k] = _mm512_add_ps(q[k], _mm512_maskz_loadu_ps(load_mask[k], row + at));
          } else {
            q[k] = _mm512_add_ps(q[k], _mm512_loadu_ps(row + at));
          }
        }
      }
    }
    for (int b = 0; b < NC; ++b) {
      __m512 sums = _mm512_permutex2var_ps(q[b * V], index[b], q[b * V + 1]);
      if constexpr (V == 4) {
        sums = _mm512_mask_blend_ps(blocks.high[b], sums,
                                    _mm512_permutex2var_ps(q[b * V + 2], index[b], q[b * V + 3]));
      }
      const __m512 mean = by_scale ? _mm512_mul_ps(sums, scale) : _mm512_div_ps(sums, count);
      float* to = out + x * NC + 16 * b;
      if constexpr (kTail) {
        const size_t end = w * NC, from = x * NC + 16 * b;
        const size_t left = from < end ? end - from : 0;
        _mm512_mask_storeu_ps(to, left >= 16 ? 0xffff : static_cast<__mmask16>((1u << left) - 1), mean);
      } else if (stream) {
        _mm512_stream_ps(to, mean);
      } else {
        _mm512_storeu_ps(to, mean);
      }
    }
  };
  // Whole groups while their loads stay inside the row's footprints.
  constexpr size_t reach = blocks.first[NC - 1] + 16 * V + (FX - 1) * CS;
  size_t x = 0;
  for (; x + 16 <= w && x * span + reach <= readable; x += 16) group(x, std::false_type{});
  for (; x < w; x += 16) group(x, std::true_type{});
}

// Whether whole_area_blocks takes this footprint width.
template <int NC>
bool whole_area_vectors(const DpidJob& job, const float* row0, float* out) {
  const int64_t cs = job.col_stride;
  const size_t fx = job.whole_cols;
  if constexpr (NC == 1) {
    switch (fx) {
      case 1: return whole_area_blocks<1, 1, 1>(job, row0, out), true;
      case 2: return whole_area_blocks<1, 2, 1>(job, row0, out), true;
      case 3: return whole_area_blocks<1, 3, 1>(job, row0, out), true;
      case 4: return whole_area_blocks<1, 4, 1>(job, row0, out), true;
      default: return false;
    }
  } else if (cs == 3) {
    switch (fx) {
      case 1: return whole_area_blocks<3, 1, 3>(job, row0, out), true;
      case 2: return whole_area_blocks<3, 2, 3>(job, row0, out), true;
      case 3: return whole_area_blocks<3, 3, 3>(job, row0, out), true;
      case 4: return whole_area_blocks<3, 4, 3>(job, row0, out), true;
      default: return false;
    }
  } else if (cs == 4) {
    switch (fx) {
      case 1: return whole_area_blocks<3, 1, 4>(job, row0, out), true;
      case 2: return whole_area_blocks<3, 2, 4>(job, row0, out), true;
      case 3: return whole_area_blocks<3, 3, 4>(job, row0, out), true;
      default: return false;
    }
  }
  return false;
}
#endif

// Output row y, whose footprint rows start at row0.
template <int NC>
void whole_area_row(const DpidJob& job, const float* row0, float* out) {
#if defined(VORELKAN_TARGET_AVX512)
  if (whole_area_vectors<NC>(job, row0, out)) return;
#endif
  whole_area_span<NC>(job, row0, 0, job.w, out);
}

template <int NC>
VORELKAN_KERNEL_ENTRY void whole_area_pass(const DpidJob& job) {
  for (size_t y = 0; y < job.h; ++y) {
    const float* row0 = job.origin + static_cast<int64_t>(job.whole_rows * y) * job.row_stride;
    whole_area_row<NC>(job, row0, job.out + y * job.w * NC);
  }
#if defined(VORELKAN_TARGET_AVX512)
  if (job.whole_stream) _mm_sfence();  // the streamed stores are seen before the result is
#endif
}

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
