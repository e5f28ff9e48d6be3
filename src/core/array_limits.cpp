#include "core/array_limits.hpp"

#include <limits>

#include "core/failure.hpp"

namespace vorelkan {

std::size_t checked_element_count(const std::uint64_t* extents, std::size_t rank,
                                  std::size_t element_size) {
  constexpr std::uint64_t kSignedMax = 0x7fffffffffffffffull;
  std::uint64_t nonzero_product = 1;
  bool empty = false;
  for (std::size_t a = 0; a < rank; ++a) {
    if (extents[a] == 0) {
      empty = true;
      continue;
    }
    // The same test as product > limit / extent, without a division.
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(nonzero_product, extents[a], &product) || product > kSignedMax) {
      VORELKAN_FAIL("ShapeError/Overflow: the product of the axis lengths exceeds 2^63 - 1");
    }
    nonzero_product = product;
  }
  const std::uint64_t count = empty ? 0 : nonzero_product;
  std::uint64_t bytes = 0;
  // A 32-bit build can address less than the signed limit allows.
  if (__builtin_mul_overflow(count, std::uint64_t{element_size}, &bytes) || bytes > kSignedMax ||
      bytes > std::numeric_limits<std::size_t>::max()) {
    VORELKAN_FAIL(kCapacityOverflow);
  }
  return static_cast<std::size_t>(count);
}

}  // namespace vorelkan
