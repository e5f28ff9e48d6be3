// The cubic kernel and the contribution table of one axis of the bicubic
// resize: which input samples feed each output sample, with which weights.
#pragma once

#include <cstdint>

#include "core/table.hpp"

namespace vorelkan::cubic {

// Contribution table of one axis: row i lists the taps of output position i.
// Both arrays have shape (output length, tap count); column t is the same
// tap slot in every row.  Every index is in [0, input length).
struct AxisContributions {
  Table<float> weights;
  Table<std::uint64_t> indices;

  std::uint64_t output_length() const noexcept { return weights.rows(); }
  std::uint64_t taps() const noexcept { return weights.cols(); }
};

// Keys' cubic convolution kernel, a = -0.5, support [-2, 2]; 0 for NaN.
float cubic_kernel(float x);

// The table for resizing an axis of `input_length` samples to
// `output_length`, `scale` being float(output_length) / float(input_length).
// Fails with the remainder-by-zero message when the input is empty and the
// output is not.
AxisContributions compute_contributions(std::uint64_t input_length, std::uint64_t output_length,
                                        float scale);

// Fails exactly as compute_contributions would for these arguments, and in
// the same order, without building the table (in constant time and memory).
void check_contributions(std::uint64_t input_length, std::uint64_t output_length, float scale);

}  // namespace vorelkan::cubic
