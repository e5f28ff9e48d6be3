// Detail-preserving image downscaling over owned float32 images.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/direct_read.hpp"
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

// A computation to be run on the own memory of a row-major input with these
// extents, with the bits that dpid_downscale gives on a copy of it: where
// the result needs each element once and nothing else from it (l = +-0
// with whole reduction factors along both axes and at most a few cells per
// footprint row); and, where `whole_call` says that the caller may read
// the input for as long as the whole call takes (no lock held across it),
// any reduction with l != 0, which reads each row it needs once into
// memory of its own.  Null otherwise, and for every input that the entry
// would refuse, so that only the allocation of the result can fail.
std::unique_ptr<DirectRead> dpid_direct_read(const std::vector<std::uint64_t>& extents,
                                             std::uint64_t h, std::uint64_t w, float l,
                                             const DpidKernels& kernels, bool whole_call);

}  // namespace vorelkan::dpid
