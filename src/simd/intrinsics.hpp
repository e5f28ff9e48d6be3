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

// A kernel's entry starts on a 64-byte boundary.  The loops inside a
// function keep their offsets from its start, so where it starts decides
// how its hot loops fall across the processor's fetch windows: the same
// instructions of the 512x512 whole-cell reduction ran 10-15% slower when
// other code moved the function by 16 bytes.  Aligned, a kernel's speed
// depends on its own code alone.
#define VORELKAN_KERNEL_ENTRY __attribute__((aligned(64)))
