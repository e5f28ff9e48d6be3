// The downscaler's row kernels for the baseline instruction set.
#define VORELKAN_KERNEL_NS baseline
#define VORELKAN_VEC_BYTES 16
#include "dpid_rows_impl.hpp"
