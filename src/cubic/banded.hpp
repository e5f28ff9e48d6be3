// The bicubic resize of row-major memory that the call does not own,
// computed in bands: each band of source rows is copied once into a small
// ring of the call's own and computed on while it is still in the caches,
// instead of copying the whole input first and reading the copy again.
// Every element is still read once from the caller's memory, into memory
// no other code can change, and the result has the bits of the resize of a
// copy.  It holds no lock: a caller with an interpreter lock to keep short
// copies the input first instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/direct_read.hpp"
#include "cubic/kernels.hpp"

namespace vorelkan::cubic {

// The computation for row-major input of these extents, or null where the
// entry is to have the copy: any case in which it would fail (a wrong rank
// or channel count) or that has nothing to read (an empty input or result),
// and one channel spread over three.  An oversized result fails here, first,
// as in the entry.
std::unique_ptr<DirectRead> banded_cubic_read(const std::vector<std::uint64_t>& extents,
                                              std::uint64_t h, std::uint64_t w,
                                              const CubicKernels& kernels);

}  // namespace vorelkan::cubic
