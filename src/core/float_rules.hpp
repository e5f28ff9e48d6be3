// The float rules every translation unit is built under, checked where the
// compiler tells: results are the same bits on every machine only with
// IEEE arithmetic in the written order, so a build that would bend it fails
// here rather than ship other bits.  (CMake refuses the flags by name with
// a clearer message before this is reached; this catches what reaches the
// compiler some other way.)
#pragma once

#if defined(__FAST_MATH__)
#error "vorelkan must not be built with -ffast-math, -Ofast or -ffp-model=fast: they change the results' bits"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "vorelkan must not be built with -ffinite-math-only: NaN and infinity inputs have defined results"
#endif
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error "vorelkan must not be built with -funsafe-math-optimizations, -fassociative-math, -freciprocal-math or -fno-signed-zeros: they change the results' bits"
#endif
// 0: every float operation is evaluated in float.  GCC reports 2 for x87
// arithmetic and -1 for -mfpmath=both (or sse,387), where values may pass
// through the x87 unit's wider registers.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "vorelkan must be built with float arithmetic in float (-mfpmath=sse on x86): x87 arithmetic, alone or mixed with SSE, rounds to other bits"
#endif
#if (defined(__i386__) || defined(_M_IX86)) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds need SSE2 float arithmetic (-msse2 -mfpmath=sse): x87 arithmetic rounds to other bits"
#endif
