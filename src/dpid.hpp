// Detail-preserving image downscaling over owned float32 images.
#pragma once

#include <cstdint>

#include "cpu_features.hpp"
#include "image.hpp"

namespace vorelkan {

// Leading text of the failure raised when a 3-D input has fewer than the
// three channels the downscaler reads; the channel and count follow it.
inline constexpr const char* kIndexOutOfBounds = "index out of bounds";

// Entry: takes the image by value, picks the 2-D variant for two axes and the
// 3-D one otherwise, and returns the (h, w) or (h, w, 3) result.
Image dpid_downscale(Image image, std::uint64_t h, std::uint64_t w, float l);

Image2 dpid_2d(const Image2& image, std::uint64_t h, std::uint64_t w, float l);
Image3 dpid_3d(const Image3& image, std::uint64_t h, std::uint64_t w, float l);

// The same with the kernels of `level`, which must be available
// (simd_level_available); the forms above use the widest.  Every level gives
// the same bits.
Image2 dpid_2d(const Image2& image, std::uint64_t h, std::uint64_t w, float l, SimdLevel level);
Image3 dpid_3d(const Image3& image, std::uint64_t h, std::uint64_t w, float l, SimdLevel level);

}  // namespace vorelkan
