#include "simd/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vorelkan::simd {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// The extended-state mask the OS enabled: a feature flag alone does not mean
// the kernel saves the wider registers across context switches.
unsigned long long xcr0() noexcept {
  unsigned int eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFeatures detect() noexcept {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return 0;
  const unsigned long long state = xcr0();
  const bool ymm_saved = (state & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm_saved = (state & 0xe6) == 0xe6;  // plus opmask and ZMM state
  if (!ymm_saved) return 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
  CpuFeatures features = 0;
  if ((ebx & (1u << 5)) != 0) features |= kCpuAvx2;
  if ((ebx & (1u << 16)) != 0 && zmm_saved) features |= kCpuAvx512f;
  return features;
}

#elif defined(__aarch64__)

// Advanced SIMD, with its double-precision lanes and IEEE square roots, is
// part of the 64-bit Arm architecture: every such processor has it and
// every OS saves its registers.
CpuFeatures detect() noexcept { return kCpuNeon; }

#else

CpuFeatures detect() noexcept { return 0; }

#endif

}  // namespace

CpuFeatures cpu_features() noexcept {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace vorelkan::simd
