// One KernelSet per instruction set: the tables of every kernel family
// compiled for it, and the processor features it needs.  Every set gives the
// same bits; they differ only in speed.
//
// The sets sit in one list, best first; best_kernel_set() picks the first
// that this processor runs.  Each set is filled by one translation unit of
// its own (set_<name>.cpp), compiled for its target alone, which includes
// the families' kernel bodies.  Adding a set means that file, its entry in
// the list (kernel_set.cpp), its flags in the build and its target's
// intrinsic blocks in the bodies, chosen by VORELKAN_TARGET_<NAME>.
//
// The kernel bodies (the families' *_body.hpp headers and the lane toolkit,
// simd/lanes_body.hpp) are included once per set by its set_<name>.cpp,
// which first defines VORELKAN_KERNEL_NS (the namespace that keeps the
// copies apart), VORELKAN_VEC_BYTES (the widest vector the set may use) and
// VORELKAN_TARGET_<NAME>, and is compiled with the set's target flags.
// Everything in a body has internal linkage, and nothing there may
// instantiate a template or inline function from a shared header (the
// standard library included): the linker keeps one copy of such a function
// for the whole library, and it could be the copy built for a wider target
// than the processor has.  A body uses only builtins, intrinsics, memcpy,
// powf, plain loops and other internal-linkage code: the lane toolkit, the
// closed forms of the power.  Every function that a family's table points
// to, and every hot loop's function that is not inlined, is declared
// VORELKAN_KERNEL_ENTRY (simd/intrinsics.hpp), which starts it on a
// 64-byte boundary; tests/native/test_kernel_entries.cpp holds the tables
// to it.
#pragma once

#include <cstddef>
#include <string_view>

#include "cubic/kernels.hpp"
#include "dpid/job.hpp"
#include "simd/cpu_features.hpp"

namespace vorelkan {

struct KernelSet {
  const char* name;
  simd::CpuFeatures needs;
  cubic::CubicKernels cubic;
  dpid::DpidKernels dpid;
};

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

// The first set of the list that this processor runs; chosen once.
const KernelSet& best_kernel_set() noexcept;

}  // namespace vorelkan
