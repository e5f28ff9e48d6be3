// The kernel set for 64-bit Arm processors: Advanced SIMD is part of the
// architecture, so the set is built with the library's own flags (and
// without contraction) and runs on every such processor.  Beside the generic
// vectors that the baseline set also lowers to it, it takes the vector
// square roots and the double lanes of the batched power from intrinsics.
#define VORELKAN_KERNEL_NS neon
#define VORELKAN_VEC_BYTES 16
#define VORELKAN_TARGET_NEON 1

#include "cubic/kernels_body.hpp"
#include "dpid/pass_body.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {

extern const KernelSet kNeonSet;
const KernelSet kNeonSet = {"neon", simd::kCpuNeon, cubic::neon::kKernels,
                            dpid::neon::kKernels};

}  // namespace vorelkan
