#include "dpid.hpp"

#include "failure.hpp"

namespace vorelkan {

Image dpid_downscale(Image image, std::uint64_t, std::uint64_t, float) {
  Image taken = std::move(image);
  VORELKAN_FAIL("dpid_downscale: the detail-preserving computation is not built yet");
}

}  // namespace vorelkan
