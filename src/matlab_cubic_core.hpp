// Bicubic resize with the antialiased kernel of MATLAB's imresize.
#pragma once

#include <cstdint>

#include "image.hpp"

namespace vorelkan {

// Entry: takes the image by value, picks the 3-D path for three axes and the
// 2-D one otherwise, and returns the (h, w) or (h, w, 3) result.
Image cubic_resize_image(Image image, std::uint64_t h, std::uint64_t w);

}  // namespace vorelkan
