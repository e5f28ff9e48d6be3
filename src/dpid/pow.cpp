/*
 * Matches an exponent against the few with closed forms, by exact float equality.
 */
#include "dpid/pow.hpp"

namespace vorelkan::dpid {

PowForm pow_form(float l) noexcept {
  if (l == 1.0f) return PowForm::identity;
  if (l == 0.5f) return PowForm::sqrt;
  if (l == 2.0f) return PowForm::square;
  if (l == -1.0f) return PowForm::reciprocal;
  if (l == 0.25f) return PowForm::fourth_root;
  if (l == 1.5f) return PowForm::three_halves;
  if (l == -0.5f) return PowForm::reciprocal_sqrt;
  // NaN equals nothing, so it lands here too, as do zero and 0.3f.
  return PowForm::general;
}

}  // namespace vorelkan::dpid
