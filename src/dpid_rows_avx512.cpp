// The downscaler's row kernels for processors with AVX-512: built with
// -mavx512f (and without contraction); chosen at run time only where it is
// supported.
#define VORELKAN_KERNEL_NS avx512
#define VORELKAN_VEC_BYTES 64
#include "dpid_rows_impl.hpp"
