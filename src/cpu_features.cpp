/*
 * Finds the widest usable vector level once and answers later queries from that cached result.
 * Detection goes from the processor's flags to the register state the system saves, and gives
 * baseline when a prerequisite is missing; builds without the x86 paths report baseline outright.
 */
#include "cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vorelkan {
namespace {

#if defined(VORELKAN_X86_PATHS) && (defined(__x86_64__) || defined(__i386__))

// The extended-state mask the OS enabled: a feature flag alone does not mean
// the kernel saves the wider registers across context switches.
unsigned long long xcr0() noexcept {
  unsigned int eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

SimdLevel detect() noexcept {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return SimdLevel::baseline;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  // This has to precede xcr0(): xgetbv raises an invalid-opcode fault where the osxsave bit is
  // clear.
  if (!osxsave || !avx) return SimdLevel::baseline;
  const unsigned long long state = xcr0();
  const bool ymm_saved = (state & 0x6) == 0x6;           // SSE and AVX state
  const bool zmm_saved = (state & 0xe6) == 0xe6;         // plus opmask and ZMM state
  if (!ymm_saved) return SimdLevel::baseline;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return SimdLevel::baseline;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  // With both flags set but a state of 0x7, zmm_saved is false and the choice drops to avx2.
  if (avx2 && avx512f && zmm_saved) return SimdLevel::avx512;
  if (avx2) return SimdLevel::avx2;
  return SimdLevel::baseline;
}

#else

SimdLevel detect() noexcept { return SimdLevel::baseline; }

#endif

}  // namespace

SimdLevel best_simd_level() noexcept {
  static const SimdLevel level = detect();
  return level;
}

bool simd_level_available(SimdLevel level) noexcept {
  // Relies on the enum's ascending values: with avx2 (1) as the best level, avx512 (2) is refused.
  return static_cast<int>(level) <= static_cast<int>(best_simd_level());
}

const char* simd_level_name(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::baseline: return "baseline";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
  }
  return "unknown";
}

}  // namespace vorelkan
