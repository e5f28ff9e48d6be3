// The table of the bicubic passes' inner loops in a kernel set, compiled
// once per set (kernels_body.hpp).  Every set computes the same bits: each
// output element is one sequential 32-bit sum over its taps, whatever the
// vector width.  Internal to the bicubic resize.
#pragma once

#include <cstddef>
#include <cstdint>


namespace vorelkan::cubic {

// Source rows per column-pass strip for the channel counts with fixed
// kernels: a strip column then holds 16 (one channel) or 24 (three) samples.
inline constexpr std::size_t kStripRowsGrey = 16;
inline constexpr std::size_t kStripRowsColour = 8;

// The column pass of dense rows of one or three channels without strips:
// blocks of neighbouring output pixels (up to 16 of one channel, or up to 5
// of three in 15 lanes of one 16-lane vector) whose taps are consecutive source
// pixels, all within a window of 32 floats (or 48) that moves by one pixel
// per tap, so that each tap is two loads and one permutation (or three
// loads, two permutations and a blend).  Output pixels outside every block
// ("singles") are summed from the table, a pixel at a time.  Each output
// element is still one sum over its taps in ascending order, started at +0.
struct DirectColumns {
  std::size_t chans;                 // 1 or 3
  std::size_t taps;
  std::size_t blocks;
  const std::uint64_t* block_x;      // per block: its first output pixel
  const std::uint64_t* block_base;   // per block: the window's first source pixel at tap 0
  const std::int32_t* block_index;   // per block, 16: lane's float in the window (unused lanes 0)
  const std::uint16_t* block_far;    // per block: lanes whose float lies past the 32nd
  const std::uint16_t* block_used;   // per block: the lanes it writes
  const float* block_weights;        // per block, taps * 16: each lane's weight per tap
  std::size_t singles;
  const std::uint64_t* single_x;     // output pixels summed from the table
  const float* weights;              // the table: output_length * taps
  const std::uint64_t* indices;
};

// The column pass of dense rows of three channels straight from the table,
// without strips: two output pixels a step, each in one 4-lane half of a
// vector (its fourth lane carries the next source pixel's first channel and
// is dropped).  Every tap is one 4-float load per pixel, so the taps may be
// any source pixels, mirrored borders included.  A pixel marked `exact`
// reads the row's last source pixel, where a 4-float load would leave the
// row: its loads take three floats.
struct PixelColumns {
  std::size_t taps;
  std::size_t outputs;
  const float* weights;          // the table: outputs * taps
  const std::uint64_t* indices;
  const std::uint8_t* exact;     // per output pixel
};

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
  // `lanes` floats before `result` and after its `outputs` rows are
  // readable (a set may load them and drop them).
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
  // `count` dense rows through a DirectColumns plan into the dense output
  // rows; null where the kernel set has no two-source permutation.
  void (*columns_direct)(const float* const* rows, std::size_t count, const DirectColumns& plan,
                         float* const* out);
  // `count` dense rows of three channels through a PixelColumns plan into
  // the dense output rows; null where the kernel set has no such kernel.
  void (*columns_pixels3)(const float* const* rows, std::size_t count, const PixelColumns& plan,
                          float* const* out);
};

}  // namespace vorelkan::cubic
