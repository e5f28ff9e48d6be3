// One KernelSet per instruction set: the entry points of every kernel family
// compiled for it, and the processor features it needs.  Every set gives the
// same bits; they differ only in speed.
//
// The sets sit in one list, best first; best_kernel_set() picks the first
// that this processor runs.  Each set is filled by one translation unit of
// its own (set_<name>.cpp), compiled for its target alone, which includes
// the families' kernel bodies (the *_body.hpp headers).  Adding a set means
// that file, its entry in the list (kernel_set.cpp) and its target's
// intrinsic blocks in the bodies, chosen by VORELKAN_TARGET_<NAME>.
#pragma once

#include <cstddef>
#include <string_view>

#include "cubic/kernels.hpp"
#include "dpid/job.hpp"
#include "dpid/pow.hpp"
#include "simd/cpu_features.hpp"

namespace vorelkan {

struct KernelSet {
  const char* name;
  simd::CpuFeatures needs;
  cubic_detail::CubicKernels cubic;
  dpid_detail::DpidKernels dpid;
  dpid_detail::PowBatch pow;
};

namespace simd {

// Every set this build carries, best first; the last, "baseline", runs on
// every processor.
struct KernelSetList {
  const KernelSet* const* items;
  std::size_t count;
  const KernelSet* const* begin() const noexcept { return items; }
  const KernelSet* const* end() const noexcept { return items + count; }
};
KernelSetList kernel_sets() noexcept;

bool runs_here(const KernelSet& set) noexcept;

// The set of that name, or null when the build carries none.
const KernelSet* find_kernel_set(std::string_view name) noexcept;

}  // namespace simd

// The first set of the list that this processor runs; chosen once.
const KernelSet& best_kernel_set() noexcept;

}  // namespace vorelkan
