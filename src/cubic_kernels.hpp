// The inner loops of the two bicubic passes, compiled once per instruction
// set and chosen at run time.  Every set computes the same bits: each output
// element is one sequential 32-bit sum over its taps, whatever the vector
// width.  Internal to the bicubic resize.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"

namespace vorelkan::cubic_detail {

// Source rows per column-pass strip for the channel counts with fixed
// kernels: a strip column then holds 16 (one channel) or 24 (three) samples.
inline constexpr std::size_t kStripRowsGrey = 16;
inline constexpr std::size_t kStripRowsColour = 8;

struct CubicKernels {
  // out[x] = sum over t of weights[t] * rows[t][x], for x < span.
  void (*rows)(const float* const* rows, const float* weights, std::size_t taps, std::size_t span,
               float* out);
  // Strip transposition of `count` dense rows of K channels (K = 1, 3):
  // strip[c * lanes + b * K + k] = row[b][c * K + k].
  void (*gather1)(const float* const* row, std::size_t count, std::size_t cols, std::size_t lanes,
                  float* strip);
  void (*gather3)(const float* const* row, std::size_t count, std::size_t cols, std::size_t lanes,
                  float* strip);
  // The inverse, for the results: out[b][i * K + k] = result[i * lanes + b * K + k].
  void (*scatter1)(const float* result, std::size_t count, std::size_t outputs, std::size_t lanes,
                   float* const* out);
  void (*scatter3)(const float* result, std::size_t count, std::size_t outputs, std::size_t lanes,
                   float* const* out);
  // result[i * L + l] = sum over t of weights(i, t) * strip[indices(i, t) * L + l],
  // for L = 16 and L = 24 lanes.
  void (*columns16)(const float* strip, const float* weights, const std::uint64_t* indices,
                    std::size_t outputs, std::size_t taps, float* result);
  void (*columns24)(const float* strip, const float* weights, const std::uint64_t* indices,
                    std::size_t outputs, std::size_t taps, float* result);
};

// The kernels of `level`, which must be available (simd_level_available).
const CubicKernels& kernels_for(SimdLevel level) noexcept;

namespace baseline { const CubicKernels& kernels() noexcept; }
#ifdef VORELKAN_X86_PATHS
namespace avx2 { const CubicKernels& kernels() noexcept; }
namespace avx512 { const CubicKernels& kernels() noexcept; }
#endif

}  // namespace vorelkan::cubic_detail
