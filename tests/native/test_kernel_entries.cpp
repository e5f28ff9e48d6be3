// Every entry of every kernel set's tables starts on a 64-byte boundary, so
// that where the linker happens to place a kernel cannot move its hot loops
// across the processor's fetch windows (a 512x512 reduction ran 10-15%
// slower, with the same instructions, from such a move alone).  A kernel
// added to a table without VORELKAN_KERNEL_ENTRY fails here.
#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.hpp"

namespace {

template <typename Fn>
void check_entry(const vorelkan::KernelSet& set, const char* name, Fn* fn) {
  if (fn == nullptr) return;  // the set has no such kernel
  const auto at = reinterpret_cast<std::uintptr_t>(fn);
  if (at % 64 != 0) {
    std::fprintf(stderr, "%s: %s starts at %#llx, not on a 64-byte boundary\n", set.name, name,
                 static_cast<unsigned long long>(at));
  }
  CHECK(at % 64 == 0);
}

void every_table_entry_is_aligned() {
  // Every set the build carries: the placement is the build's, whether or
  // not this processor runs the set.
  for (const vorelkan::KernelSet* set : vorelkan::kernel_sets()) {
    const vorelkan::cubic::CubicKernels& cubic = set->cubic;
    check_entry(*set, "cubic rows", cubic.rows);
    check_entry(*set, "cubic gather1", cubic.gather1);
    check_entry(*set, "cubic gather3", cubic.gather3);
    check_entry(*set, "cubic scatter1", cubic.scatter1);
    check_entry(*set, "cubic scatter3", cubic.scatter3);
    check_entry(*set, "cubic columns16", cubic.columns16);
    check_entry(*set, "cubic columns24", cubic.columns24);
    check_entry(*set, "cubic columns_direct", cubic.columns_direct);
    check_entry(*set, "cubic columns_pixels3", cubic.columns_pixels3);
    const vorelkan::dpid::DpidKernels& dpid = set->dpid;
    for (int kind = 0; kind < 3; ++kind) {
      check_entry(*set, ("dpid downscale " + std::to_string(kind)).c_str(), dpid.downscale[kind]);
    }
    for (int kind = 0; kind < 2; ++kind) {
      check_entry(*set, ("dpid banded " + std::to_string(kind)).c_str(), dpid.banded[kind]);
    }
    check_entry(*set, "dpid pow", dpid.pow);
  }
}

}  // namespace

int main() {
  every_table_entry_is_aligned();
  return harness::finish("test_kernel_entries");
}
