// What the processor and its operating system support, as a set of flags.
// A kernel set records the flags it needs; the library is built for the
// baseline instruction set and carries the wider sets beside it.
#pragma once

#include <cstdint>

namespace vorelkan::simd {

using CpuFeatures = std::uint32_t;

// Each flag means the instructions exist and the operating system saves
// their registers across context switches.
enum CpuFeature : CpuFeatures {
  kCpuAvx2 = 1u << 0,     // x86-64: AVX and AVX2
  kCpuAvx512f = 1u << 1,  // x86-64: AVX-512 Foundation
  kCpuNeon = 1u << 2,     // aarch64: Advanced SIMD, double lanes included
};

// Detected once per process.
CpuFeatures cpu_features() noexcept;

inline bool has_features(CpuFeatures present, CpuFeatures needed) noexcept {
  return (present & needed) == needed;
}

}  // namespace vorelkan::simd
