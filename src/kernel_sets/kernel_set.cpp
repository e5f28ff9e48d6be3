/*
 * Keeps the build's kernel sets in one preference-ordered table, which both the lookup by name and
 * the choice for the running processor walk.
 */
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {

// Defined by the set_<name>.cpp files.
extern const KernelSet kBaselineSet;
#ifdef VORELKAN_X86_SETS
extern const KernelSet kAvx2Set;
extern const KernelSet kAvx512Set;
#endif
#ifdef VORELKAN_NEON_SET
extern const KernelSet kNeonSet;
#endif

namespace {

// A processor that meets the AVX-512 set's needs also meets the AVX2 set's, so listing AVX2 first
// would hide the wider set.
const KernelSet* const kSets[] = {
#ifdef VORELKAN_X86_SETS
    &kAvx512Set,
    &kAvx2Set,
#endif
#ifdef VORELKAN_NEON_SET
    &kNeonSet,
#endif
    &kBaselineSet,
};

}  // namespace

KernelSetList kernel_sets() noexcept { return {kSets, sizeof kSets / sizeof kSets[0]}; }

bool runs_here(const KernelSet& set) noexcept {
  return simd::has_features(simd::cpu_features(), set.needs);
}

// Does not test the processor: a set found here may still fail runs_here().
const KernelSet* find_kernel_set(std::string_view name) noexcept {
  for (const KernelSet* set : kernel_sets()) {
    if (name == set->name) return set;
  }
  return nullptr;
}

const KernelSet& best_kernel_set() noexcept {
  // Concurrent first callers wait for this one initialisation.
  static const KernelSet& best = [] () -> const KernelSet& {
    for (const KernelSet* set : kernel_sets()) {
      if (runs_here(*set)) return *set;
    }
    return kBaselineSet;
  }();
  return best;
}

}  // namespace vorelkan
