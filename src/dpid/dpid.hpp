// Detail-preserving image downscaling over owned float32 images.
#pragma once

#include <cstdint>

#include "core/image.hpp"
#include "dpid/job.hpp"

namespace vorelkan::dpid {

// Leading text of the failure raised when a 3-D input has fewer than the
// three channels the downscaler reads; the channel and count follow it.
inline constexpr const char* kIndexOutOfBounds = "index out of bounds";

// Entry: takes the image by value, picks the 2-D variant for two axes and the
// 3-D one otherwise, and returns the (h, w) or (h, w, 3) result, computed
// with `kernels` (a kernel set's table, which must run on this processor).
// Every set gives the same bits, whatever floating-point environment the
// calling thread has (see core/float_environment.hpp).
Image dpid_downscale(Image image, std::uint64_t h, std::uint64_t w, float l,
                     const DpidKernels& kernels);

}  // namespace vorelkan::dpid
