// The processor's vector intrinsics, for the kernel bodies that are built
// once per kernel set.  Intrinsics are always inlined, so using them emits
// no shared out-of-line copy.
#pragma once

#if defined(__SSE2__) || defined(__AVX2__) || defined(__AVX512F__)
#if defined(VORELKAN_TARGET_AVX512) && defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its own flow analysis then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
