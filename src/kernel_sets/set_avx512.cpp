// The kernel set for x86-64 processors with AVX-512 Foundation: built with
// -mavx512f (and without contraction); chosen at run time only where it is
// supported.  Its bicubic column pass and halving downscaler loads use the
// two-source permutations that only this set has.
#define VORELKAN_KERNEL_NS avx512
#define VORELKAN_VEC_BYTES 64
#define VORELKAN_TARGET_AVX512 1

#include "cubic/kernels_body.hpp"
#include "dpid/pass_body.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {

extern const KernelSet kAvx512Set;
const KernelSet kAvx512Set = {"avx512", simd::kCpuAvx2 | simd::kCpuAvx512f, cubic::avx512::kKernels,
                              dpid::avx512::kKernels};

}  // namespace vorelkan
