// The batched power for the baseline instruction set, the choice of closed
// form for an exponent, and the choice of instruction set.
#define VORELKAN_KERNEL_NS baseline
#define VORELKAN_VEC_BYTES 16
#include "dpid_pow_impl.hpp"

namespace vorelkan::dpid_detail {

PowForm pow_form(float l) noexcept {
  if (l == 1.0f) return PowForm::identity;
  if (l == 0.5f) return PowForm::sqrt;
  if (l == 2.0f) return PowForm::square;
  if (l == -1.0f) return PowForm::reciprocal;
  if (l == 0.25f) return PowForm::fourth_root;
  if (l == 1.5f) return PowForm::three_halves;
  if (l == -0.5f) return PowForm::reciprocal_sqrt;
  return PowForm::general;
}

PowBatch pow_batch_for(SimdLevel level) noexcept {
#ifdef VORELKAN_X86_PATHS
  if (level == SimdLevel::avx512) return avx512::pow_batch;
  if (level == SimdLevel::avx2) return avx2::pow_batch;
#else
  (void)level;
#endif
  return baseline::pow_batch;
}

}  // namespace vorelkan::dpid_detail
