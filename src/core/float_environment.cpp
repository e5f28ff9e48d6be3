#include "core/float_environment.hpp"

#if defined(VORELKAN_FLOAT_ENV_MXCSR)
#include <xmmintrin.h>
#endif

namespace vorelkan {

#if defined(VORELKAN_FLOAT_ENV_MXCSR)

// MXCSR: all exceptions masked, round to nearest, no flush-to-zero (bit
// 15), no denormals-are-zero (bit 6), no sticky flags.  Every float
// operation of the library is an SSE one; the x87 unit is not used.
constexpr unsigned kDefaultMxcsr = 0x1f80;

DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept : saved_mxcsr_(_mm_getcsr()) {
  if (saved_mxcsr_ != kDefaultMxcsr) _mm_setcsr(kDefaultMxcsr);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() {
  if (_mm_getcsr() != saved_mxcsr_) _mm_setcsr(saved_mxcsr_);
}

#elif defined(VORELKAN_FLOAT_ENV_FPCR)

namespace {

std::uint64_t read_fpcr() noexcept {
  std::uint64_t value;
  __asm__ volatile("mrs %0, fpcr" : "=r"(value));
  return value;
}
std::uint64_t read_fpsr() noexcept {
  std::uint64_t value;
  __asm__ volatile("mrs %0, fpsr" : "=r"(value));
  return value;
}
void write_fpcr(std::uint64_t value) noexcept { __asm__ volatile("msr fpcr, %0" : : "r"(value)); }
void write_fpsr(std::uint64_t value) noexcept { __asm__ volatile("msr fpsr, %0" : : "r"(value)); }

}  // namespace

// FPCR 0: round to nearest, no flush-to-zero (FZ, bit 24), no default NaN,
// no exception traps.  FPSR's sticky flags come back as the caller had them.
DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept
    : saved_fpcr_(read_fpcr()), saved_fpsr_(read_fpsr()) {
  if (saved_fpcr_ != 0) write_fpcr(0);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() {
  if (saved_fpcr_ != 0) write_fpcr(saved_fpcr_);
  write_fpsr(saved_fpsr_);
}

#else

// Elsewhere the C library's own default environment, which has no
// flush-to-zero either.
DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept {
  std::feholdexcept(&saved_);
  std::fesetenv(FE_DFL_ENV);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() { std::fesetenv(&saved_); }

#endif

}  // namespace vorelkan
