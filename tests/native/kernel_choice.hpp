// The kernel set that a native test, benchmark or tool is asked to run:
// VORELKAN_KERNEL_SET names one (baseline, avx2, avx512, ...).  The library
// itself reads no environment; only these programs do.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "kernel_sets/kernel_set.hpp"

// The set that VORELKAN_KERNEL_SET names, or null when it is unset or
// empty.  A name the build does not carry, or a set this processor cannot
// run, ends the program with status 2.
inline const vorelkan::KernelSet* kernel_set_from_environment() {
  const char* name = std::getenv("VORELKAN_KERNEL_SET");
  if (name == nullptr || *name == 0) return nullptr;
  const vorelkan::KernelSet* set = vorelkan::find_kernel_set(name);
  if (set == nullptr || !vorelkan::runs_here(*set)) {
    std::fprintf(stderr, "VORELKAN_KERNEL_SET=%s: no such kernel set runs here\n", name);
    std::exit(2);
  }
  return set;
}

// The set named by VORELKAN_KERNEL_SET, else the best this processor runs.
inline const vorelkan::KernelSet& chosen_kernel_set() {
  const vorelkan::KernelSet* set = kernel_set_from_environment();
  return set != nullptr ? *set : vorelkan::best_kernel_set();
}
