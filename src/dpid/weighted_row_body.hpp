// The output row for l != 0: one power per input pixel of each footprint,
// batched so that the powers run in a loop of their own.
//
// Built once per kernel set, under the rules for kernel bodies in kernel_sets/kernel_set.hpp.
#pragma once

#include <math.h>

#include "dpid/pixels_body.hpp"
#include "dpid/pow_body.hpp"
#include "dpid/schedule.hpp"

namespace vorelkan::dpid::VORELKAN_KERNEL_NS {
namespace {

using namespace ::vorelkan::simd::VORELKAN_KERNEL_NS;

// Output row for l != 0: one powf per input pixel of each footprint.
// Whole: every footprint covers whole cells, so every coverage is exactly 1
// and every weight is the power itself (the product by 1 is left out), and
// every lane of a group has a real cell in every padded cell.
template <int NC, bool Whole, typename Px>
class WeightedRow {
 public:
  WeightedRow(const Px& px, const DpidJob& job, size_t y, float* out)
      : px_(px), job_(job), rows_(job.rows), cols_(job.cols), y_(y), rb_(job.rows.begin[y]),
        re_(job.rows.begin[y + 1]), row0_(job.rows.first[y]), guide_(job.guide), out_(out) {}

  // L output columns at a time, in the lanes of a column group.
  // `kept`: the lane values of this row's cells, as mean_row keeps them, or
  // null to load them here.
  VORELKAN_KERNEL_ENTRY void run(const FloatV* kept) {
    if (job_.form == PowForm::identity) {
      run_identity(kept);
      return;
    }
    const GroupView& groups = job_.groups;
    const size_t w = job_.w;
    FloatV* const lanes = reinterpret_cast<FloatV*>(job_.scratch);  // distances, then powers
    FloatV* const loaded = lanes + kPowBatch / L;                    // NC per cell
    const size_t row_cells = rb_ < re_ ? re_ - rb_ : 0;
    auto cells_of = [&](size_t g) { return row_cells * (groups.begin[g + 1] - groups.begin[g]); };
    size_t g = 0;
    while (g < groups.count) {
      if (!fits_power_batch(cells_of(g), L)) {
        for (size_t x = L * g; x < L * g + L && x < w; ++x) single(x);
        ++g;
        continue;
      }
      // A run of groups whose cells fill one batch of powers together.
      size_t stop = g;
      size_t n = 0;
      while (stop < groups.count && n + cells_of(stop) <= kPowBatch / L) n += cells_of(stop++);
      // Distances of every cell, each group in traversal order ...
      const FloatV* const values =
          kept != nullptr ? kept + row_cells * groups.begin[g] * NC : loaded;
      n = 0;
      for (size_t gi = g; gi < stop; ++gi) {
        FloatV guide[NC] = {};
        group_guide(gi, guide);
        if (kept != nullptr) {
          for (const size_t end = n + cells_of(gi); n < end; ++n) {
            lanes[n] = distance<NC>(guide, values + n * NC);
          }
          continue;
        }
        for_each_group_cell<NC, false>(px_, rows_, y_, groups, gi, [&](size_t, const FloatV* v) {
          for (int c = 0; c < NC; ++c) loaded[n * NC + c] = v[c];
          lanes[n++] = distance<NC>(guide, v);
        });
      }
      // ... their powers, each powf's bits (independent, so their order is
      // free; padding lanes are raised too and masked away below) ...
      pow_batch(reinterpret_cast<float*>(lanes), L * n, job_.l, job_.form);
      // ... and the sums, in traversal order: weight = powf(d, l) * cov.
      n = 0;
      for (size_t gi = g; gi < stop; ++gi) {
        n = sum_group(gi, values, n, [&](size_t k) { return lanes[k]; });
      }
      g = stop;
    }
  }

 private:
  // l = 1: powf(d, 1) is d for every distance (see PowForm::identity), so
  // each group's weights come straight from its distances, in one loop.
  void run_identity(const FloatV* kept) {
    const GroupView& groups = job_.groups;
    const size_t w = job_.w;
    FloatV* const loaded = reinterpret_cast<FloatV*>(job_.scratch) + kPowBatch / L;
    const size_t row_cells = rb_ < re_ ? re_ - rb_ : 0;
    for (size_t g = 0; g < groups.count; ++g) {
      const size_t cells = row_cells * (groups.begin[g + 1] - groups.begin[g]);
      if (!fits_power_batch(cells, L)) {
        for (size_t x = L * g; x < L * g + L && x < w; ++x) single(x);
        continue;
      }
      FloatV guide[NC] = {};
      group_guide(g, guide);
      const FloatV* values = kept != nullptr ? kept + row_cells * groups.begin[g] * NC : loaded;
      if (kept == nullptr) {
        size_t n = 0;
        for_each_group_cell<NC, false>(px_, rows_, y_, groups, g, [&](size_t, const FloatV* v) {
          for (int c = 0; c < NC; ++c) loaded[n * NC + c] = v[c];
          ++n;
        });
      }
      sum_group(g, values, 0, [&](size_t k) { return distance<NC>(guide, values + k * NC); });
    }
  }

  // The sums of group g over its cells in traversal order, the cell values
  // from values[n * NC] on and each cell's power from power(n), with n
  // counting on from `n`: weight = power * cov.  Returns the n past the
  // group's last cell.
  template <typename Power>
  size_t sum_group(size_t gi, const FloatV* values, size_t n, Power&& power) {
    const GroupView& groups = job_.groups;
    FloatV a = {};
    FloatV b[NC];
    for (int c = 0; c < NC; ++c) b[c] = FloatV{};
    const size_t gb = groups.begin[gi];
    const size_t ge = groups.begin[gi + 1];
    for (size_t ti = rb_; ti < re_ && gb < ge; ++ti) {
      const float rs = rows_.start_factor[ti];
      const float rf = rows_.end_factor[ti];
      for (size_t tc = gb; tc < ge; ++tc, ++n) {
        FloatV weight;
        if constexpr (Whole) {
          // Lanes past the row's last column are never stored.
          (void)rs, (void)rf;
          weight = power(n);
        } else {
          // Column factors, then row start, then row end.
          const FloatV cov = (load<FloatV>(groups.factor + L * tc) * rs) * rf;
          weight = masked(power(n) * cov, load<MaskV>(groups.keep + L * tc));
        }
        a = a + weight;
        for (int c = 0; c < NC; ++c) b[c] = b[c] + values[n * NC + c] * weight;
      }
    }
    finish_group(gi, a, b);
    return n;
  }

  // Guidance values of the lanes of group g; lanes past the last column
  // repeat it (their cells are all padding).
  void group_guide(size_t g, FloatV guide[NC]) const {
    const size_t w = job_.w;
    const size_t x0 = L * g;
    if (x0 + L <= w) {
      for (int c = 0; c < NC; ++c) guide[c] = load<FloatV>(guide_ + c * w + x0);
      return;
    }
    for (int k = 0; k < L; ++k) {
      const size_t x = x0 + k < w ? x0 + k : w - 1;
      for (int c = 0; c < NC; ++c) guide[c][k] = guide_[c * w + x];
    }
  }

  // B[c] / A where A > 0 (not-greater also catches a NaN total weight),
  // else the guidance value.
  void finish_group(size_t g, FloatV a, const FloatV b[NC]) {
    const size_t w = job_.w;
    const size_t x0 = L * g;
    const MaskV positive = a > FloatV{};
    if (x0 + L < w) {
      // Whole group, not the row's last: one division per channel, and the
      // lanes leave through transposes; for three channels each pixel's
      // store of four floats spills one into the next pixel, written after.
      FloatV guide[NC];
      group_guide(g, guide);
      FloatV r[NC];
      for (int c = 0; c < NC; ++c) r[c] = positive ? b[c] / a : guide[c];
      if constexpr (NC == 3) {
        store_pixels(r[0], r[1], r[2], a, out_ + x0 * 3, 3);
      } else {
        std::memcpy(out_ + x0, &r[0], sizeof r[0]);
      }
      return;
    }
    for (size_t k = 0; k < L && x0 + k < w; ++k) {
      const size_t x = x0 + k;
      for (int c = 0; c < NC; ++c) {
        out_[x * NC + c] = a[k] > 0.0f ? b[c][k] / a[k] : guide_[c * w + x];
      }
    }
  }

  // Calls f(coverage, values) for every cell of the footprint of column x,
  // rows outer, columns inner.
  template <typename F>
  void for_each_cell(size_t x, F&& f) const {
    const size_t cb = cols_.begin[x];
    const size_t ce = cols_.begin[x + 1];
    if (rb_ >= re_ || cb >= ce) return;
    const float* cp = cols_.factor_product;
    for (size_t ti = rb_; ti < re_; ++ti) {
      const float rs = rows_.start_factor[ti];
      const float rf = rows_.end_factor[ti];
      int64_t off = px_.offset(row0_ + (ti - rb_), cols_.first[x]);
      for (size_t tj = cb; tj < ce; ++tj, off += px_.col_stride) {
        const float cov = (cp[tj] * rs) * rf;  // column factors, then row start, then row end
        float v[NC];
        for (int c = 0; c < NC; ++c) v[c] = px_.origin[off + px_.channel_offset(c)];
        f(cov, v);
      }
    }
  }

  // Footprints too large for one batch: powf inline.
  void single(size_t x) {
    const size_t w = job_.w;
    float g[NC];
    for (int c = 0; c < NC; ++c) g[c] = guide_[c * w + x];
    Sums<NC> acc;
    for_each_cell(x, [&](float cov, const float* v) {
      acc.add(::powf(distance<NC>(g, v), job_.l) * cov, v);
    });
    const float a = acc.weight_sum();
    // Not-greater also catches a NaN total weight.
    for (int c = 0; c < NC; ++c) {
      out_[x * NC + c] = a > 0.0f ? acc.value_sum(c) / a : guide_[c * w + x];
    }
  }

  const Px& px_;
  const DpidJob& job_;
  const AxisView& rows_;
  const AxisView& cols_;
  size_t y_;
  size_t rb_, re_;
  std::uint64_t row0_;
  const float* guide_;
  float* out_;
};

}  // namespace
}  // namespace vorelkan::dpid::VORELKAN_KERNEL_NS
