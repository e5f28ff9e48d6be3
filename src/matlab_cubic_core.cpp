#include "matlab_cubic_core.hpp"

#include "failure.hpp"

namespace vorelkan {

Image cubic_resize_image(Image image, std::uint64_t, std::uint64_t) {
  Image taken = std::move(image);
  VORELKAN_FAIL("cubic_resize_image: the bicubic computation is not built yet");
}

}  // namespace vorelkan
