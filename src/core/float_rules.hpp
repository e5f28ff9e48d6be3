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
#if (defined(__i386__) || defined(_M_IX86)) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds need SSE2 float arithmetic (-msse2 -mfpmath=sse): x87 arithmetic rounds to other bits"
#endif
