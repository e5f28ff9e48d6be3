// Exhaustive check of the downscaler's batched power against the C
// library's powf: every non-negative float32 distance (all 2^31 bit patterns
// 0x00000000..0x7fffffff, +inf and the NaNs among them), for every exponent
// that has a closed form, through every compiled instruction set that this
// processor runs.  Not part of CI: it takes minutes on many cores.
//
//   cmake -S . -B build -DVORELKAN_BUILD_TOOLS=ON && cmake --build build --target pow_exhaustive
//   build/pow_exhaustive [threads]
//   GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX build/pow_exhaustive [threads]
//
// The second run makes glibc pick its powf variant for processors without
// FMA; the tool prints where powf resolved so that the switch can be seen
// (on glibc 2.36 the older spellings AVX2_Usable, FMA_Usable, AVX_Usable are
// ignored and change nothing).
//
// Per exponent it prints: how often powf differs from the plain float
// rendition (sqrtf(d), d * d, 1 / d, ...); how often it differs from the
// correctly rounded closed form, and the largest distance from a rounding
// midpoint, in 2^-29 float ulps, at which it still does (the guard band
// kPowGuard must be at least 4 times that); the lanes that fall back to
// powf; and the mismatches of each instruction set's batch (must be 0).
// NaN results count as equal when both are NaN; the batch is also compared
// bit for bit including NaN payloads.  Exit status 0 when all holds.
//
// Results on this machine (glibc 2.36, Xeon with AVX-512), 12 threads; the
// FMA variant (libm + 0x72ec0) and the one without (+ 0x3e0b0, selected by
// the tunable above) gave the same figures in every column:
//   l     vs float   vs closed (other)  max dist  fallback  batch mismatches
//   1             0          0     0          0    0.000%   0 0 0
//   0.5     1361091    1361091     0     861631    1.949%   0 0 0
//   2        774403     769747  4656     888704   51.173%   0 0 0
//   -1      1258009    1254163  3846     882263    2.814%   0 0 0
//   0.25  270244172    1368216     0     865720    1.949%   0 0 0
//   1.5   361961112     899802  3793     873406   34.918%   0 0 0
//   -0.5  556002485    1322403     0     843961    1.945%   0 0 0
// ("other": closed-form mismatches whose result is not a normal float; those
// lanes always call powf.  The fallback share is over all 2^31 patterns, of
// which the NaNs alone are 0.39%, and for l = 2 and 1.5 every input whose
// power over- or underflows the float range; over ordinary distances it is
// the guard band's 2 * 2^22 / 2^29 = 1.56%.)  For l = 1 the batch leaves d
// as it is, which differs from powf only in the payload bits of the 2^22 - 1
// signalling NaNs, which powf quiets; the distances of the downscaler come
// out of float arithmetic and are never signalling.
// Guard: kPowGuard = 2^22 = 4194304 >= 4 * 888704 = 3554816, i.e. 0.0078 of
// a float ulp, against libm's worst wrong rounding at 0.00166 ulp from a
// midpoint; the double closed forms themselves are within a few 2^-29.
// The AVX2 and AVX-512 batches take l = 0.5 another way (the float root,
// kept where its exact residual shows the true root that far from both
// midpoints; both form the residual in float from the root split in
// halves, keeping a subset of what the double residual keeps, AVX2 eight
// lanes at a time); the batch columns check that path like every other, and
// it gave 0 mismatches with both libm variants (8 threads, 2.5 minutes a
// run; the AVX2 copy again on an AMD EPYC without AVX-512, 4 threads).
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dpid/pow.hpp"
#include "dpid/pow_forms.hpp"
#include "kernel_sets/kernel_set.hpp"

using namespace vorelkan;
using namespace vorelkan::dpid;

namespace {

struct Exponent {
  float l;
  PowForm form;
  const char* name;
};

const Exponent kExponents[] = {
    {1.0f, PowForm::identity, "1"},         {0.5f, PowForm::sqrt, "0.5"},
    {2.0f, PowForm::square, "2"},           {-1.0f, PowForm::reciprocal, "-1"},
    {0.25f, PowForm::fourth_root, "0.25"},  {1.5f, PowForm::three_halves, "1.5"},
    {-0.5f, PowForm::reciprocal_sqrt, "-0.5"},
};

// What a float program would naively write for the power.
float plain_float(PowForm form, float d) {
  switch (form) {
    case PowForm::sqrt: return sqrtf(d);
    case PowForm::square: return d * d;
    case PowForm::reciprocal: return 1.0f / d;
    case PowForm::fourth_root: return sqrtf(sqrtf(d));
    case PowForm::three_halves: return d * sqrtf(d);
    case PowForm::reciprocal_sqrt: return 1.0f / sqrtf(d);
    default: return d;
  }
}

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool same_value(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return bits(a) == bits(b);
}

// Kernel sets this processor runs, at most kMaxSets of them.
constexpr int kMaxSets = 8;
std::vector<const KernelSet*> g_sets;

struct Counts {
  std::uint64_t plain = 0;          // powf != plain float rendition
  std::uint64_t closed = 0;         // powf != rounded closed form, float-normal results
  std::uint64_t closed_other = 0;   // the same outside the float-normal range
  std::int64_t max_distance = 0;    // largest midpoint distance of a closed-form mismatch
  std::uint32_t max_at = 0;         // the input where it occurs
  std::uint64_t fallback = 0;       // lanes the guard sends to powf
  std::uint64_t batch[kMaxSets] = {};       // value mismatches per kernel set
  std::uint64_t batch_bits[kMaxSets] = {};  // NaN payload differences per kernel set
  std::uint32_t first_bad[kMaxSets] = {};

  void merge(const Counts& o) {
    plain += o.plain;
    closed += o.closed;
    closed_other += o.closed_other;
    if (o.max_distance > max_distance) {
      max_distance = o.max_distance;
      max_at = o.max_at;
    }
    fallback += o.fallback;
    for (int k = 0; k < kMaxSets; ++k) {
      if (batch[k] == 0 && o.batch[k] != 0) first_bad[k] = o.first_bad[k];
      batch[k] += o.batch[k];
      batch_bits[k] += o.batch_bits[k];
    }
  }
};

constexpr std::uint64_t kChunk = 1 << 16;
constexpr std::uint64_t kCount = std::uint64_t{1} << 31;

void scan_chunk(const Exponent& e, std::uint64_t start, Counts& c) {
  float input[kChunk], expected[kChunk], batch[kChunk];
  for (std::uint64_t i = 0; i < kChunk; ++i) {
    const std::uint32_t b = static_cast<std::uint32_t>(start + i);
    std::memcpy(&input[i], &b, sizeof b);
    const float d = input[i];
    const float p = ::powf(d, e.l);
    expected[i] = p;
    if (!same_value(p, plain_float(e.form, d))) ++c.plain;
    if (e.form == PowForm::identity) continue;
    const double y = pow_closed_form(e.form, static_cast<double>(d));
    const bool normal = normal_float_result(y);
    const std::int64_t distance = midpoint_distance(y);
    if (!normal || distance <= kPowGuard) ++c.fallback;
    if (!same_value(p, static_cast<float>(y))) {
      if (normal) {
        ++c.closed;
        if (distance > c.max_distance) {
          c.max_distance = distance;
          c.max_at = b;
        }
      } else {
        ++c.closed_other;
      }
    }
  }
  for (int k = 0; k < static_cast<int>(g_sets.size()); ++k) {
    std::memcpy(batch, input, sizeof batch);
    g_sets[k]->dpid.pow(batch, kChunk, e.l, e.form);
    for (std::uint64_t i = 0; i < kChunk; ++i) {
      if (!same_value(batch[i], expected[i])) {
        if (c.batch[k] == 0) c.first_bad[k] = static_cast<std::uint32_t>(start + i);
        ++c.batch[k];
      } else if (bits(batch[i]) != bits(expected[i])) {
        ++c.batch_bits[k];
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  {
    void* libm = dlopen("libm.so.6", RTLD_NOW);
    void* powf_at = libm ? dlsym(libm, "powf") : nullptr;
    Dl_info info{};
    if (powf_at && dladdr(powf_at, &info)) {
      std::printf("powf resolved to %s + %#lx\n", info.dli_fname,
                  static_cast<unsigned long>(static_cast<char*>(powf_at) - static_cast<char*>(info.dli_fbase)));
    }
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::printf("GLIBC_TUNABLES=%s, threads %u, guard %lld / 2^29 ulp\n", tunables ? tunables : "(unset)",
              threads, static_cast<long long>(kPowGuard));
  for (const KernelSet* set : kernel_sets()) {
    if (runs_here(*set) && g_sets.size() < kMaxSets) g_sets.push_back(set);
  }
  std::printf("kernel sets:");
  for (const KernelSet* set : g_sets) std::printf(" %s", set->name);
  std::printf("\n%-6s %10s %10s %8s %9s %8s %8s  %s\n", "l", "vs float", "vs closed", "(other)",
              "max dist", "at", "fallback", "batch mismatches per kernel set (NaN payload diffs)");
  bool ok = true;
  for (const Exponent& e : kExponents) {
    std::atomic<std::uint64_t> next{0};
    Counts total;
    std::mutex lock;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        Counts mine;
        for (;;) {
          const std::uint64_t start = next.fetch_add(kChunk);
          if (start >= kCount) break;
          scan_chunk(e, start, mine);
        }
        std::lock_guard<std::mutex> hold(lock);
        total.merge(mine);
      });
    }
    for (auto& t : pool) t.join();
    std::printf("%-6s %10llu %10llu %8llu %9lld %08x %7.3f%% ", e.name,
                static_cast<unsigned long long>(total.plain), static_cast<unsigned long long>(total.closed),
                static_cast<unsigned long long>(total.closed_other), static_cast<long long>(total.max_distance),
                total.max_at, 100.0 * static_cast<double>(total.fallback) / static_cast<double>(kCount));
    for (int k = 0; k < static_cast<int>(g_sets.size()); ++k) {
      std::printf(" %s %llu (%llu)", g_sets[k]->name,
                  static_cast<unsigned long long>(total.batch[k]),
                  static_cast<unsigned long long>(total.batch_bits[k]));
      if (total.batch[k] != 0) {
        std::printf(" first at %08x", total.first_bad[k]);
        ok = false;
      }
    }
    if (4 * total.max_distance > kPowGuard) {
      std::printf("  guard too narrow");
      ok = false;
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf(ok ? "all batches equal powf\n" : "FAILED\n");
  return ok ? 0 : 1;
}
