// The baseline kernel set: runs on every processor the library is built
// for.  Built with the library's own flags, so its generic vectors lower to
// the baseline vector unit (SSE2 on x86-64), or to scalar code.
#define VORELKAN_KERNEL_NS baseline
#define VORELKAN_VEC_BYTES 16
#if defined(__SSE2__)
#define VORELKAN_TARGET_SSE2 1
#endif

#include "cubic/kernels_body.hpp"
#include "dpid/pass_body.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {

extern const KernelSet kBaselineSet;
const KernelSet kBaselineSet = {"baseline", 0, cubic::baseline::kKernels,
                                dpid::baseline::kKernels};

}  // namespace vorelkan
