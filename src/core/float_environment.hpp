// The calling thread's floating-point environment while the algorithms
// compute.  Another extension built with fast-math can switch on
// flush-to-zero and denormals-are-zero for the whole thread, and a caller
// can change the rounding mode or unmask exceptions; any of these would
// change the results' bits (or trap on a NaN input).  So each entry
// computes with the IEEE defaults (round to nearest, subnormals kept,
// exceptions masked) and gives the caller's state back, flags included,
// on every way out.  On x86 the x87 unit's state is given back too: the
// library computes nothing there, but the C library may (32-bit x86 glibc's
// powf does, and leaves divide-by-zero raised in the x87 status word), and
// its rounding and precision control would change what such a call gives.
#pragma once

#include <cfenv>
#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define VORELKAN_FLOAT_ENV_MXCSR 1
#define VORELKAN_FLOAT_ENV_X87 1
#elif defined(__aarch64__)
#define VORELKAN_FLOAT_ENV_FPCR 1
#endif

namespace vorelkan {

class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept;
  ~DefaultFloatEnvironment();
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
#if defined(VORELKAN_FLOAT_ENV_MXCSR)
  unsigned saved_mxcsr_;
  std::uint16_t saved_x87_control_;
  std::uint16_t saved_x87_flags_;
#elif defined(VORELKAN_FLOAT_ENV_FPCR)
  std::uint64_t saved_fpcr_;
  std::uint64_t saved_fpsr_;
#else
  std::fenv_t saved_;
#endif
};

}  // namespace vorelkan
