// Bicubic resize with the antialiased kernel of MATLAB's imresize.
//
// The resize is separable: one contribution table per axis (contributions.hpp)
// says which input samples feed each output sample and with which weights,
// and one pass per axis applies it (passes.hpp), the two passes interleaved
// in one sweep (sweeps.hpp).  Every product and sum is a 32-bit float
// operation in a fixed order, so results are the same bits on every machine.
#pragma once

#include <cstdint>

#include "core/image.hpp"
#include "cubic/kernels.hpp"

namespace vorelkan::cubic {

// Entry: takes the image by value, picks the 3-D path for three axes and the
// 2-D one otherwise, and returns the (h, w) or (h, w, 3) result, computed
// with `kernels` (a kernel set's table, which must run on this processor),
// in the IEEE default floating-point environment whatever the calling
// thread's is (see core/float_environment.hpp).  The 3-D path spreads one
// channel over three, resizes three channels each on its own and fails for
// any other channel count.
Image cubic_resize_image(Image image, std::uint64_t h, std::uint64_t w, const CubicKernels& kernels);

}  // namespace vorelkan::cubic
