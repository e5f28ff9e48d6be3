// The kernel set for x86-64 processors with AVX2: built with -mavx2 (and
// without contraction); chosen at run time only where it is supported.
#define VORELKAN_KERNEL_NS avx2
#define VORELKAN_VEC_BYTES 32
#define VORELKAN_TARGET_AVX2 1

#include "cubic/kernels_body.hpp"
#include "dpid/pass_body.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {

extern const KernelSet kAvx2Set;
const KernelSet kAvx2Set = {"avx2", simd::kCpuAvx2, cubic::avx2::kKernels,
                            dpid::avx2::kKernels};

}  // namespace vorelkan
