#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {
namespace simd {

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

bool runs_here(const KernelSet& set) noexcept { return has_features(cpu_features(), set.needs); }

const KernelSet* find_kernel_set(std::string_view name) noexcept {
  for (const KernelSet* set : kernel_sets()) {
    if (name == set->name) return set;
  }
  return nullptr;
}

}  // namespace simd

const KernelSet& best_kernel_set() noexcept {
  static const KernelSet& best = [] () -> const KernelSet& {
    for (const KernelSet* set : simd::kernel_sets()) {
      if (simd::runs_here(*set)) return *set;
    }
    return simd::kBaselineSet;
  }();
  return best;
}

}  // namespace vorelkan
