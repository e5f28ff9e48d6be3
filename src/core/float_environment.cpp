#include "core/float_environment.hpp"

#if defined(VORELKAN_FLOAT_ENV_MXCSR)
#include <xmmintrin.h>
#endif

namespace vorelkan {

#if defined(VORELKAN_FLOAT_ENV_MXCSR)

// MXCSR: all exceptions masked, round to nearest, no flush-to-zero (bit
// 15), no denormals-are-zero (bit 6), no sticky flags.  Every float
// operation of the library is an SSE one; the x87 unit is not used by the
// library itself.
constexpr unsigned kDefaultMxcsr = 0x1f80;

namespace {

// The x87 control word's default: all exceptions masked, round to nearest,
// 64-bit significands.
constexpr std::uint16_t kDefaultX87Control = 0x037f;
// The status word's sticky exception flags (bits 0..5), stack fault (6) and
// error summary (7).
constexpr std::uint16_t kX87Flags = 0x00ff;

std::uint16_t x87_control() noexcept {
  std::uint16_t word;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}
void set_x87_control(std::uint16_t word) noexcept { __asm__ volatile("fldcw %0" : : "m"(word)); }
std::uint16_t x87_status() noexcept {
  std::uint16_t word;
  __asm__ volatile("fnstsw %0" : "=am"(word));
  return word;
}
// The status word has no load of its own: it is written back through the
// whole environment (its 16-bit field at byte 4), as the C library does.
void set_x87_flags(std::uint16_t flags) noexcept {
  struct {
    std::uint16_t control, unused0, status, unused1;
    std::uint32_t rest[5];
  } environment;
  __asm__ volatile("fnstenv %0" : "=m"(environment));
  environment.status = static_cast<std::uint16_t>((environment.status & ~kX87Flags) | flags);
  __asm__ volatile("fldenv %0" : : "m"(environment));
}

}  // namespace

DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept
    : saved_mxcsr_(_mm_getcsr()),
      saved_x87_control_(x87_control()),
      saved_x87_flags_(x87_status() & kX87Flags) {
  if (saved_mxcsr_ != kDefaultMxcsr) _mm_setcsr(kDefaultMxcsr);
  if (saved_x87_control_ != kDefaultX87Control) set_x87_control(kDefaultX87Control);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() {
  if (_mm_getcsr() != saved_mxcsr_) _mm_setcsr(saved_mxcsr_);
  if ((x87_status() & kX87Flags) != saved_x87_flags_) set_x87_flags(saved_x87_flags_);
  if (x87_control() != saved_x87_control_) set_x87_control(saved_x87_control_);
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
