// The array limits that every array the algorithms create must keep.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorelkan {

// The product of the non-zero extents must fit in a signed 64-bit integer
// (else the shape is too large) and so must the size in bytes (else
// "capacity overflow").  Returns the element count.
std::size_t checked_element_count(const std::uint64_t* extents, std::size_t rank,
                                  std::size_t element_size);

}  // namespace vorelkan
