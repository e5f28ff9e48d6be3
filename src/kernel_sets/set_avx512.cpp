// The kernel set for x86-64 processors with AVX-512 Foundation: built with
// -mavx512f (and without contraction); chosen at run time only where it is
// supported.  Its bicubic column pass and halving downscaler loads use the
// two-source permutations that only this set has.
#define VORELKAN_KERNEL_NS avx512
#define VORELKAN_VEC_BYTES 64
#define VORELKAN_TARGET_AVX512 1

#include "cubic/kernels_body.hpp"
#include "dpid/pass_body.hpp"
#include "dpid/pow_body.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan::simd {

extern const KernelSet kAvx512Set;
const KernelSet kAvx512Set = {
    "avx512", kCpuAvx2 | kCpuAvx512f, cubic_detail::avx512::kKernels, dpid_detail::avx512::kKernels,
    &dpid_detail::avx512::pow_batch,
};

}  // namespace vorelkan::simd
