// The downscaler's pass over every output row, and the table of its
// entry points for one kernel set.
//
// Results are bit-for-bit reproducible: every sum is a plain left-to-right
// float accumulation started at +0, every product is rounded to float where
// it is written, and the build forbids contraction into fused multiply-adds.
// Do not regroup a sum, split one footprint's sum across vector lanes, or
// keep any accumulator in double: each of those changes the last bits.
// Vector lanes only ever carry different footprints (or the different
// channels of one), each in its own unchanged order, so the width of the
// vectors does not change any bit.
//
// Work per call: the footprint means of three neighbouring output rows are
// kept, each mean computed once by the same operations that a fresh
// computation would use, so every input pixel is read about twice (once for
// its footprint mean, once for the weighted pass) instead of ten times.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include "dpid/pow_body.hpp"
#include "dpid/rows_body.hpp"
#include "dpid/schedule.hpp"
#include "dpid/weighted_row_body.hpp"
#include "dpid/whole_body.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;

static_assert(kPowBatch % L == 0, "a batch of powers holds whole vectors");

// The pass over every output row.
template <int NC, bool Whole, typename Px>
VORELKAN_KERNEL_ENTRY void pass(const DpidJob& job) {
  const Px px{job.origin, job.row_stride, job.col_stride, job.chan_stride, job.ring_mask};
  const size_t h = job.h;
  const size_t w = job.w;
  const size_t row_len = w * NC;
  const size_t sums_len = w * (NC + 1);
  // Output row r's means (and sums) live in slot r % 3.
  auto means_of = [&](size_t r) { return job.means + (r % 3) * row_len; };
  // Output row r's kept cell values live in slot r % 2: row r + 1's are
  // made while row r's are still to be used.
  auto kept_of = [&](size_t r) {
    return job.kept == nullptr ? nullptr
                               : reinterpret_cast<FloatV*>(job.kept + (r % 2) * job.kept_slot);
  };
  // For l = +-0 with no empty footprint the guidance value is never used.
  const bool guided = !(job.by_area && job.positive_coverage);
  auto compute_row = [&](size_t r) {
    mean_row<NC, Whole>(px, job.rows, r, job.groups, w, job.whole_sum,
                        guided ? means_of(r) : nullptr,
                        job.by_area ? job.sums + (r % 3) * sums_len : nullptr, kept_of(r));
  };

  size_t made = 0;  // mean rows made so far
  std::uint64_t fed = 0;  // input rows in the ring so far, where there is one
  for (size_t y = 0; y < h; ++y) {
    const size_t last = last_mean_row_of_step(y, h);
    if constexpr (Px::kInRing) {
      // Each row read from the caller once, into the ring, where it stays
      // while this step and the next read it (the ring is large enough).
      const std::uint64_t end = job.rows.first[last] + (job.rows.begin[last + 1] - job.rows.begin[last]);
      for (; fed < end; ++fed) {
        // The ring is the call's own memory, read through the const view.
        std::memcpy(const_cast<float*>(px.origin + px.offset(fed, 0)),
                    job.feed_source + fed * job.feed_row_floats, job.feed_row_floats * sizeof(float));
      }
    }
    for (; made <= last; ++made) compute_row(made);
    if (guided) {
      const size_t up = y == 0 ? 0 : y - 1;
      const size_t down = y + 1 < h ? y + 1 : h - 1;
      const float* const neighbours[3] = {means_of(up), means_of(y), means_of(down)};
      guidance_row<NC>(neighbours, w, job.recip_kernel_sum, job.guide);
    }
    float* out_row = job.out + y * row_len;
    if (job.by_area) {
      area_row<NC>(job.sums + (y % 3) * sums_len, guided ? job.guide : nullptr, w, out_row);
    } else {
      WeightedRow<NC, Whole, Px>(px, job, y, out_row).run(kept_of(y));
    }
  }
}

template <int NC, typename Px>
VORELKAN_KERNEL_ENTRY void downscale(const DpidJob& job) {
  if (job.whole_area) {
    whole_area_pass<NC>(job);
  } else if (job.whole_rows != 0 && job.whole_cols != 0) {
    pass<NC, true, Px>(job);
  } else {
    pass<NC, false, Px>(job);
  }
}

// The pass over a row-major input read row by row into a ring.
template <int NC>
VORELKAN_KERNEL_ENTRY void banded(const DpidJob& job) {
  using Px = Pixels<true, true>;
  if (job.whole_rows != 0 && job.whole_cols != 0) {
    pass<NC, true, Px>(job);
  } else {
    pass<NC, false, Px>(job);
  }
}

constexpr DpidKernels kKernels = {
    static_cast<size_t>(L),
    {&downscale<1, Pixels<true>>, &downscale<3, Pixels<true>>, &downscale<3, Pixels<false>>},
    {&banded<1>, &banded<3>},
    &pow_batch,
};

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
