// The downscaler's row kernels for processors with AVX2: built with -mavx2
// (and without contraction); chosen at run time only where it is supported.
#define VORELKAN_KERNEL_NS avx2
#define VORELKAN_VEC_BYTES 32
#include "dpid_rows_impl.hpp"
