// The processor's vector intrinsics, for the kernel bodies that are built
// once per instruction set (cubic_kernels_impl.hpp, dpid_rows_impl.hpp,
// dpid_pow_impl.hpp).  Each such file is its own translation unit with its
// own VORELKAN_VEC_BYTES and target flags.  Intrinsics are always inlined,
// so using them emits no shared out-of-line copy.
#pragma once

#if defined(__SSE__)
#if VORELKAN_VEC_BYTES == 64
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its own flow analysis then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif
