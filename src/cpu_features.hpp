// Which vector instruction sets this processor and its operating system
// support.  Used to pick a resampling kernel set at run time: the library is
// built for the baseline ISA and carries wider paths beside it.
#pragma once

namespace vorelkan {

// Ordered: a level implies every level below it.
enum class SimdLevel { baseline = 0, avx2 = 1, avx512 = 2 };

// The widest level that the processor supports, the operating system saves
// the registers of, and this build carries.  Detected once per process.
SimdLevel best_simd_level() noexcept;

// Whether `level` may be used here (baseline always).
bool simd_level_available(SimdLevel level) noexcept;

const char* simd_level_name(SimdLevel level) noexcept;

}  // namespace vorelkan
