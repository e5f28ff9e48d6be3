// Detail-preserving downscaling.
//
// Every output pixel is a weighted mean of the input pixels under its
// footprint.  A pixel's weight is its fractional coverage times
// powf(distance from the guidance value, l); the guidance value is a 3x3
// binomial blend of the footprint means of the pixel and its neighbours.
//
// Results are bit-for-bit reproducible: every sum below is a plain
// left-to-right float accumulation started at +0, every product is rounded
// to float where it is written, and the build forbids contraction into fused
// multiply-adds.  Do not regroup a sum, split one footprint's sum across
// vector lanes, or keep any accumulator in double: each of those changes the
// last bits.  Vector lanes only ever carry different footprints (or the
// different channels of one), each in its own unchanged order.
//
// Work per call: the footprint means of three neighbouring output rows are
// kept, each mean computed once by the same operations that a fresh
// computation would use, so every input pixel is read about twice (once for
// its footprint mean, once for the weighted pass) instead of ten times.
#include "dpid.hpp"

#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "cpu_features.hpp"
#include "dpid_pow.hpp"
#include "failure.hpp"

namespace vorelkan {
namespace {

// Smallest denominator of a mean: 2^-23.
constexpr float kMeanFloor = 1.1920929e-7f;

// Unnormalised binomial guidance kernel, [row offset][column offset].
constexpr float kKernel[3][3] = {{1.0f, 2.0f, 1.0f}, {2.0f, 4.0f, 2.0f}, {1.0f, 2.0f, 1.0f}};

// float -> uint64 with explicit saturation: a plain cast is undefined for
// negative, NaN and out-of-range values.
std::uint64_t saturating_u64(float value) {
  if (!(value > 0.0f)) return 0;  // negative, zero, NaN
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

float max_f(float a, float b) { return a < b ? b : a; }
float min_f(float a, float b) { return b < a ? b : a; }

// Footprints of every output index along one axis, with the coverage factors
// of each input cell under them.  They depend only on (count, step, length),
// so they are built once per call.  Cells of output index n are
// [begin[n], begin[n + 1]) in the factor arrays; cell t of n is input index
// first[n] + (t - begin[n]).
struct AxisTable {
  std::vector<std::uint64_t> first;
  std::vector<std::size_t> begin;
  std::vector<float> start_factor;
  std::vector<float> end_factor;
  // start_factor * end_factor: the column part of a pixel's coverage, which
  // is always formed first.
  std::vector<float> factor_product;
  std::uint64_t length = 0;  // input cells along the axis

  std::size_t cells_begin(std::size_t n) const { return begin[n]; }
  std::size_t cells_end(std::size_t n) const { return begin[n + 1]; }
};

AxisTable make_axis_table(std::uint64_t count, float step, std::uint64_t length) {
  AxisTable table;
  table.length = length;
  table.first.resize(count);
  table.begin.resize(count + 1);
  const float length_f = static_cast<float>(length);
  for (std::uint64_t n = 0; n < count; ++n) {
    const float p0 = static_cast<float>(n) * step;
    const float p1 = step + p0;
    const std::uint64_t first = saturating_u64(std::floor(p0));
    const std::uint64_t end = saturating_u64(min_f(std::ceil(p1), length_f));
    table.first[n] = first;
    table.begin[n] = table.start_factor.size();
    for (std::uint64_t k = first; k < end; ++k) {
      const float start = min_f(1.0f - max_f(p0 - static_cast<float>(k), 0.0f), 1.0f);
      const float stop = min_f(1.0f - max_f(static_cast<float>(k + 1) - p1, 0.0f), 1.0f);
      table.start_factor.push_back(start);
      table.end_factor.push_back(stop);
      table.factor_product.push_back(start * stop);
    }
  }
  table.begin[count] = table.start_factor.size();
  return table;
}

// Read access to the used channels of an input image through its strides.
// Interleaved channels (stride 1), the layout of every row-major image, get
// their own instantiation so that the inner loops address them directly.
template <bool UnitChannelStride>
struct Pixels {
  const float* origin;
  std::int64_t row_stride;
  std::int64_t col_stride;
  std::int64_t chan_stride;

  std::int64_t offset(std::uint64_t i, std::uint64_t j) const {
    return static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride;
  }
  static constexpr bool kUnitChannelStride = UnitChannelStride;

  std::int64_t channel_offset(int c) const {
    return UnitChannelStride ? c : c * chan_stride;
  }
};

// Distance of a pixel from the guidance value.
inline float distance(const float* g, const float* v, std::integral_constant<int, 1>) {
  return std::fabs(g[0] - v[0]);
}
inline float distance(const float* g, const float* v, std::integral_constant<int, 3>) {
  const float d0 = g[0] - v[0];
  const float d1 = g[1] - v[1];
  const float d2 = g[2] - v[2];
  // Squares summed in channel order, then the correctly rounded root.
  return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
}

// A total weight and NC weighted value sums, updated together: total += w,
// then value[c] += w * v[c].  For three channels the four running sums sit in
// the lanes of one vector; lane 0 adds 1 * w, which is w exactly, and every
// lane is rounded on its own, so the lanes hold the same bits as four scalar
// accumulations while the update is one multiply and one add.
template <int NC>
struct Sums;

template <>
struct Sums<1> {
  float total = 0.0f;
  float value = 0.0f;
  void add(float weight, const float* v) {
    total = total + weight;
    value = value + weight * v[0];
  }
  float weight_sum() const { return total; }
  float value_sum(int) const { return value; }
};

template <>
struct Sums<3> {
  typedef float Lanes __attribute__((vector_size(16)));
  Lanes lanes = {0.0f, 0.0f, 0.0f, 0.0f};
  void add(float weight, const float* v) {
    const Lanes terms = {1.0f, v[0], v[1], v[2]};
    lanes = lanes + terms * weight;
  }
  float weight_sum() const { return lanes[0]; }
  float value_sum(int c) const { return lanes[1 + c]; }
};

typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Mask4 __attribute__((vector_size(16)));

// The column footprints of four neighbouring output columns side by side, so
// that the footprint means of four columns are summed in the lanes of one
// vector, each lane on its own in its own order.  A lane whose footprint is
// shorter than the longest of its group is padded with cells of factor 0
// whose value is masked to 0: adding +0 leaves every running sum unchanged,
// because a sum started at +0 never becomes -0.
struct ColumnGroups {
  std::vector<std::size_t> begin;     // per group: first padded cell; one extra at the end
  std::vector<Float4> factor;         // per padded cell: each lane's column factor product
  std::vector<Mask4> keep;            // all ones where the lane has a real cell
  std::vector<std::int64_t> offset;   // per padded cell and lane: j * column stride, 0 if padding
  // Per group: every cell's column, and column 0 of the padding, has a next
  // column in the row (see load_rgb4).
  std::vector<char> has_next;
};

ColumnGroups make_column_groups(const AxisTable& cols, std::size_t w, std::int64_t col_stride) {
  ColumnGroups groups;
  const std::size_t count = (w + 3) / 4;
  groups.begin.resize(count + 1);
  groups.has_next.resize(count);
  const std::uint64_t in_cols = cols.first.empty() ? 0 : cols.length;
  for (std::size_t g = 0; g < count; ++g) {
    groups.begin[g] = groups.factor.size();
    bool has_next = in_cols >= 2;
    std::size_t cells[4] = {0, 0, 0, 0};
    std::size_t longest = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t x = 4 * g + k;
      if (x < w) cells[k] = cols.cells_end(x) - cols.cells_begin(x);
      if (cells[k] > longest) longest = cells[k];
    }
    for (std::size_t t = 0; t < longest; ++t) {
      Float4 factor = {0.0f, 0.0f, 0.0f, 0.0f};
      Mask4 keep = {0, 0, 0, 0};
      for (std::size_t k = 0; k < 4; ++k) {
        std::int64_t offset = 0;
        if (t < cells[k]) {
          const std::size_t x = 4 * g + k;
          factor[k] = cols.factor_product[cols.cells_begin(x) + t];
          keep[k] = -1;
          offset = static_cast<std::int64_t>(cols.first[x] + t) * col_stride;
          if (cols.first[x] + t + 1 >= in_cols) has_next = false;
        }
        groups.offset.push_back(offset);
      }
      groups.factor.push_back(factor);
      groups.keep.push_back(keep);
    }
    groups.has_next[g] = has_next;
  }
  groups.begin[count] = groups.factor.size();
  return groups;
}

// rows[k] = {a[k], b[k], c[k], d[k]}.
inline void transpose4(Float4 a, Float4 b, Float4 c, Float4 d, Float4 rows[4]) {
  const Float4 ab_lo = __builtin_shuffle(a, b, Mask4{0, 4, 1, 5});
  const Float4 cd_lo = __builtin_shuffle(c, d, Mask4{0, 4, 1, 5});
  const Float4 ab_hi = __builtin_shuffle(a, b, Mask4{2, 6, 3, 7});
  const Float4 cd_hi = __builtin_shuffle(c, d, Mask4{2, 6, 3, 7});
  rows[0] = __builtin_shuffle(ab_lo, cd_lo, Mask4{0, 1, 4, 5});
  rows[1] = __builtin_shuffle(ab_lo, cd_lo, Mask4{2, 3, 6, 7});
  rows[2] = __builtin_shuffle(ab_hi, cd_hi, Mask4{0, 1, 4, 5});
  rows[3] = __builtin_shuffle(ab_hi, cd_hi, Mask4{2, 3, 6, 7});
}

// Channels 0, 1, 2 of four pixels of one row at element offsets off[0..4)
// (channel stride 1, column stride 3 or more): one 4-float load per pixel,
// whose fourth float is the next pixel's first, then a transpose.  The
// values are moved, not computed, so the bits are those of four scalar
// loads.  Only for pixels that have a next pixel in their row.
inline void load_rgb4(const float* row, const std::int64_t* off, Float4 v[3]) {
  Float4 p[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&p[k], row + off[k], sizeof p[k]);
  const Float4 rg01 = __builtin_shuffle(p[0], p[1], Mask4{0, 4, 1, 5});
  const Float4 rg23 = __builtin_shuffle(p[2], p[3], Mask4{0, 4, 1, 5});
  const Float4 b01 = __builtin_shuffle(p[0], p[1], Mask4{2, 6, 3, 7});
  const Float4 b23 = __builtin_shuffle(p[2], p[3], Mask4{2, 6, 3, 7});
  v[0] = __builtin_shuffle(rg01, rg23, Mask4{0, 1, 4, 5});
  v[1] = __builtin_shuffle(rg01, rg23, Mask4{2, 3, 6, 7});
  v[2] = __builtin_shuffle(b01, b23, Mask4{0, 1, 4, 5});
}

// Whether load_rgb4 may serve the cells of group g.
template <int NC, typename Px>
inline bool rgb4_group(const Px& px, const ColumnGroups& groups, std::size_t g) {
  if constexpr (NC == 3 && Px::kUnitChannelStride) {
    return px.col_stride >= 3 && groups.has_next[g];
  } else {
    (void)px, (void)groups, (void)g;
    return false;
  }
}

inline Float4 masked(Float4 v, Mask4 keep) {
  return reinterpret_cast<Float4>(reinterpret_cast<Mask4>(v) & keep);
}

// Calls f(padded cell, values, coverage) for every padded cell of group g in
// the footprint rows of output row r: rows outer, columns inner, the order
// of every sum over a footprint.  Values of padding cells are +0; padding
// cells read column offset 0 of a real row, which exists whenever any cell
// does.  An f taking (cell, values) is not given the coverage.
template <int NC, typename Px, typename F>
inline void for_each_group_cell(const Px& px, const AxisTable& rows, std::size_t r,
                                const ColumnGroups& groups, std::size_t g, F&& f) {
  const std::size_t rb = rows.cells_begin(r);
  const std::size_t re = rows.cells_end(r);
  const std::uint64_t row0 = rows.first[r];
  const std::size_t gb = groups.begin[g];
  const std::size_t ge = groups.begin[g + 1];
  const bool rgb4 = rgb4_group<NC>(px, groups, g);
  for (std::size_t ti = rb; ti < re && gb < ge; ++ti) {
    const float rs = rows.start_factor[ti];
    const float rf = rows.end_factor[ti];
    const float* row = px.origin + px.offset(row0 + (ti - rb), 0);
    for (std::size_t tc = gb; tc < ge; ++tc) {
      const std::int64_t* off = groups.offset.data() + 4 * tc;
      Float4 v[NC];
      if constexpr (NC == 3) {
        if (rgb4) {
          load_rgb4(row, off, v);
          for (int c = 0; c < NC; ++c) v[c] = masked(v[c], groups.keep[tc]);
        }
      }
      for (int c = 0; c < NC && !rgb4; ++c) {
        const std::int64_t co = px.channel_offset(c);
        v[c] = masked(Float4{row[off[0] + co], row[off[1] + co], row[off[2] + co], row[off[3] + co]},
                      groups.keep[tc]);
      }
      if constexpr (std::is_invocable_v<F, std::size_t, const Float4*>) {
        f(tc, v);
      } else {
        f(tc, v, (groups.factor[tc] * rs) * rf);  // column factors, then row start, then row end
      }
    }
  }
}

// Footprint means of output row r for every column: means[x * NC + c].  When
// `sums` is given, also keeps the coverage sum S and the value sums T of each
// footprint as sums[x * (NC + 1)] = S, then T[0..NC).
template <int NC, typename Px>
void mean_row(const Px& px, const AxisTable& rows, std::size_t r, const ColumnGroups& groups,
              std::size_t w, float* means, float* sums) {
  const std::size_t count = groups.begin.size() - 1;
  for (std::size_t g = 0; g < count; ++g) {
    Float4 s = {0.0f, 0.0f, 0.0f, 0.0f};
    Float4 t[NC];
    for (int c = 0; c < NC; ++c) t[c] = Float4{0.0f, 0.0f, 0.0f, 0.0f};
    for_each_group_cell<NC>(px, rows, r, groups, g, [&](std::size_t, const Float4* v, Float4 cov) {
      s = s + cov;
      for (int c = 0; c < NC; ++c) t[c] = t[c] + cov * v[c];  // T[c] += cov * value, per lane
    });
    // Reciprocal of max(S, floor) first, then the product: not t / s.
    const Float4 floor4 = {kMeanFloor, kMeanFloor, kMeanFloor, kMeanFloor};
    const Float4 recip = Float4{1.0f, 1.0f, 1.0f, 1.0f} / (s < floor4 ? floor4 : s);
    Float4 m[NC];
    for (int c = 0; c < NC; ++c) m[c] = recip * t[c];
    const std::size_t x0 = 4 * g;
    if (x0 + 4 < w) {
      // Whole group, not the row's last: the lanes go out as rows of a
      // transpose.  For three channels each pixel's store of four floats
      // spills one into the next pixel, which is written after it.
      if constexpr (NC == 3) {
        Float4 q[4];
        transpose4(m[0], m[1], m[2], s, q);  // {m0, m1, m2, S} per pixel
        for (int k = 0; k < 4; ++k) std::memcpy(means + (x0 + k) * 3, &q[k], sizeof q[k]);
        if (sums != nullptr) {
          transpose4(s, t[0], t[1], t[2], q);  // {S, T0, T1, T2} per pixel
          std::memcpy(sums + x0 * 4, q, sizeof q);
        }
      } else {
        std::memcpy(means + x0, &m[0], sizeof m[0]);
        if (sums != nullptr) {
          const Float4 lo = __builtin_shuffle(s, t[0], Mask4{0, 4, 1, 5});
          const Float4 hi = __builtin_shuffle(s, t[0], Mask4{2, 6, 3, 7});
          std::memcpy(sums + x0 * 2, &lo, sizeof lo);
          std::memcpy(sums + x0 * 2 + 4, &hi, sizeof hi);
        }
      }
      continue;
    }
    for (std::size_t k = 0; k < 4 && x0 + k < w; ++k) {
      const std::size_t x = x0 + k;
      for (int c = 0; c < NC; ++c) means[x * NC + c] = m[c][k];
      if (sums != nullptr) {
        float* out = sums + x * (NC + 1);
        out[0] = s[k];
        for (int c = 0; c < NC; ++c) out[1 + c] = t[c][k];
      }
    }
  }
}

// Guidance value of output pixel x of a row, from the means of the rows
// above, at and below it (already clamped to the grid).
template <int NC>
void guidance_pixel(const float* const neighbour_rows[3], std::size_t w, float recip_kernel_sum,
                    std::size_t x, float* guide) {
  const std::size_t cols[3] = {x == 0 ? 0 : x - 1, x, x + 1 < w ? x + 1 : w - 1};
  for (int c = 0; c < NC; ++c) {
    // Nine terms in row-major kernel order, starting from +0.
    float blend = 0.0f;
    for (int dy = 0; dy < 3; ++dy) {
      for (int dx = 0; dx < 3; ++dx) {
        blend = blend + neighbour_rows[dy][cols[dx] * NC + c] * kKernel[dy][dx];
      }
    }
    guide[x * NC + c] = recip_kernel_sum * blend;
  }
}

template <int NC>
void guidance_row(const float* const neighbour_rows[3], std::size_t w, float recip_kernel_sum,
                  float* guide) {
  guidance_pixel<NC>(neighbour_rows, w, recip_kernel_sum, 0, guide);
  if (w < 2) return;
  // Away from the left and right edges the neighbours of flat element k are
  // k - NC, k and k + NC, so the row is one stencil over the flat arrays,
  // which the compiler can vectorise without changing any element's
  // sequence of operations (same nine terms, same order as guidance_pixel).
  const float* up = neighbour_rows[0];
  const float* mid = neighbour_rows[1];
  const float* down = neighbour_rows[2];
  const std::size_t stop = (w - 1) * NC;
  for (std::size_t k = NC; k < stop; ++k) {
    float blend = 0.0f;
    blend = blend + up[k - NC] * kKernel[0][0];
    blend = blend + up[k] * kKernel[0][1];
    blend = blend + up[k + NC] * kKernel[0][2];
    blend = blend + mid[k - NC] * kKernel[1][0];
    blend = blend + mid[k] * kKernel[1][1];
    blend = blend + mid[k + NC] * kKernel[1][2];
    blend = blend + down[k - NC] * kKernel[2][0];
    blend = blend + down[k] * kKernel[2][1];
    blend = blend + down[k + NC] * kKernel[2][2];
    guide[k] = recip_kernel_sum * blend;
  }
  guidance_pixel<NC>(neighbour_rows, w, recip_kernel_sum, w - 1, guide);
}

// Output row for l = +-0: every weight is the coverage, so the weighted sums
// are exactly the coverage and value sums of the footprint mean.
template <int NC>
void area_row(const float* sums, const float* guide, std::size_t w, float* out) {
  std::size_t x = 0;
  if constexpr (NC == 3) {
    // {S, T0, T1, T2} / S in one division; the store of four floats spills
    // one into the next pixel, which is written after it.
    for (; x + 1 < w; ++x) {
      Float4 st;
      std::memcpy(&st, sums + x * 4, sizeof st);
      const float a = st[0];
      Float4 g;
      std::memcpy(&g, guide + x * 3, sizeof g);
      const Float4 q = st / Float4{a, a, a, a};
      // Not-greater also catches a NaN total weight.
      const Float4 r = a > 0.0f ? __builtin_shuffle(q, Mask4{1, 2, 3, 0}) : g;
      std::memcpy(out + x * 3, &r, sizeof r);
    }
  }
  for (; x < w; ++x) {
    const float* st = sums + x * (NC + 1);
    const float a = st[0];
    for (int c = 0; c < NC; ++c) out[x * NC + c] = a > 0.0f ? st[1 + c] / a : guide[x * NC + c];
  }
}

// Lane values per batch of the weighted pass (four per padded cell of a
// column group).  Batching keeps the powers in a loop of their own: vector
// code for the exponents with a closed form, and powf, which clobbers every
// vector register, away from the accumulation.
constexpr std::size_t kPowBatch = 4096;
static_assert(kPowBatch % 4 == 0, "the batch holds whole groups of four lanes");

// Output row for l != 0: one powf per input pixel of each footprint.
template <int NC, typename Px>
class WeightedRow {
 public:
  WeightedRow(const Px& px, const AxisTable& rows, std::size_t y, const AxisTable& cols,
              float l, dpid_detail::PowBatch pow, dpid_detail::PowForm form, const float* guide,
              float* out)
      : px_(px), rows_(rows), cols_(cols), y_(y), rb_(rows.cells_begin(y)), re_(rows.cells_end(y)),
        row0_(rows.first[y]), l_(l), pow_(pow), form_(form), guide_(guide), out_(out) {}

  // Four output columns at a time, in the lanes laid out by `groups`; see
  // ColumnGroups for why the padding cells change nothing.  `lanes` holds
  // kPowBatch / 4 vectors.
  // `lanes` holds kPowBatch / 4 vectors for the distances, then NC times as
  // many for the values of the same cells.
  void run(const ColumnGroups& groups, std::size_t w, Float4* lanes) {
    Float4* const values = lanes + kPowBatch / 4;
    const std::size_t count = groups.begin.size() - 1;
    const std::size_t row_cells = rb_ < re_ ? re_ - rb_ : 0;
    auto cells_of = [&](std::size_t g) { return row_cells * (groups.begin[g + 1] - groups.begin[g]); };
    std::size_t g = 0;
    while (g < count) {
      if (cells_of(g) > kPowBatch / 4) {
        for (std::size_t x = 4 * g; x < 4 * g + 4 && x < w; ++x) single(x);
        ++g;
        continue;
      }
      // A run of groups whose cells fill one batch of powers together.
      std::size_t stop = g;
      std::size_t n = 0;
      while (stop < count && n + cells_of(stop) <= kPowBatch / 4) n += cells_of(stop++);
      // Distances of every cell, each group in traversal order ...
      n = 0;
      for (std::size_t gi = g; gi < stop; ++gi) {
        Float4 guide[NC];
        group_guide(gi, w, guide);
        for_each_group_cell<NC>(px_, rows_, y_, groups, gi, [&](std::size_t, const Float4* v) {
          for (int c = 0; c < NC; ++c) values[n * NC + c] = v[c];
          lanes[n++] = distance4(guide, v);
        });
      }
      // ... their powers, each powf's bits (independent, so their order is
      // free; padding lanes are raised too and masked away below) ...
      pow_(reinterpret_cast<float*>(lanes), 4 * n, l_, form_);
      // ... and the sums, in traversal order: weight = powf(d, l) * cov.
      n = 0;
      for (std::size_t gi = g; gi < stop; ++gi) {
        Float4 a = {0.0f, 0.0f, 0.0f, 0.0f};
        Float4 b[NC];
        for (int c = 0; c < NC; ++c) b[c] = Float4{0.0f, 0.0f, 0.0f, 0.0f};
        // The cells again in traversal order, their values kept from above.
        const std::size_t gb = groups.begin[gi];
        const std::size_t ge = groups.begin[gi + 1];
        for (std::size_t ti = rb_; ti < re_ && gb < ge; ++ti) {
          const float rs = rows_.start_factor[ti];
          const float rf = rows_.end_factor[ti];
          for (std::size_t tc = gb; tc < ge; ++tc, ++n) {
            const Float4 cov = (groups.factor[tc] * rs) * rf;  // column factors, then row start, then row end
            const Float4 weight = masked(lanes[n] * cov, groups.keep[tc]);
            a = a + weight;
            for (int c = 0; c < NC; ++c) b[c] = b[c] + values[n * NC + c] * weight;
          }
        }
        finish_group(gi, w, a, b);
      }
      g = stop;
    }
  }

 private:
  // Guidance values of the four lanes of group g; lanes past the last
  // column repeat it (their cells are all padding).
  void group_guide(std::size_t g, std::size_t w, Float4 guide[NC]) const {
    std::size_t xs[4];
    for (std::size_t k = 0; k < 4; ++k) xs[k] = 4 * g + k < w ? 4 * g + k : w - 1;
    for (int c = 0; c < NC; ++c) {
      guide[c] = Float4{guide_[xs[0] * NC + c], guide_[xs[1] * NC + c], guide_[xs[2] * NC + c],
                        guide_[xs[3] * NC + c]};
    }
  }

  // B[c] / A where A > 0 (not-greater also catches a NaN total weight),
  // else the guidance value.
  void finish_group(std::size_t g, std::size_t w, Float4 a, const Float4 b[NC]) {
    const std::size_t x0 = 4 * g;
    const Mask4 positive = a > Float4{0.0f, 0.0f, 0.0f, 0.0f};
    if (x0 + 4 < w) {
      // Whole group, not the row's last: one division per channel, and the
      // lanes leave as rows of a transpose; for three channels each pixel's
      // store of four floats spills one into the next pixel, written after.
      Float4 guide[NC];
      group_guide(g, w, guide);
      Float4 r[NC];
      for (int c = 0; c < NC; ++c) r[c] = positive ? b[c] / a : guide[c];
      if constexpr (NC == 3) {
        Float4 q[4];
        transpose4(r[0], r[1], r[2], a, q);
        for (int k = 0; k < 4; ++k) std::memcpy(out_ + (x0 + k) * 3, &q[k], sizeof q[k]);
      } else {
        std::memcpy(out_ + x0, &r[0], sizeof r[0]);
      }
      return;
    }
    for (std::size_t k = 0; k < 4 && x0 + k < w; ++k) {
      const std::size_t x = x0 + k;
      for (int c = 0; c < NC; ++c) {
        out_[x * NC + c] = a[k] > 0.0f ? b[c][k] / a[k] : guide_[x * NC + c];
      }
    }
  }

  // Per-lane distance from the guidance value: |G - v|, or
  // sqrt((d0^2 + d1^2) + d2^2) with the correctly rounded root.
  static Float4 distance4(const Float4* g, const Float4* v) {
    if constexpr (NC == 1) {
      const Mask4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
      return reinterpret_cast<Float4>(reinterpret_cast<Mask4>(g[0] - v[0]) & magnitude);
    } else {
      const Float4 d0 = g[0] - v[0];
      const Float4 d1 = g[1] - v[1];
      const Float4 d2 = g[2] - v[2];
      const Float4 sum = (d0 * d0 + d1 * d1) + d2 * d2;
#if defined(__SSE__)
      return _mm_sqrt_ps(sum);  // correctly rounded in every lane, as sqrtf
#else
      return Float4{std::sqrt(sum[0]), std::sqrt(sum[1]), std::sqrt(sum[2]), std::sqrt(sum[3])};
#endif
    }
  }

  // Calls f(coverage, values) for every cell of the footprint of column x,
  // rows outer, columns inner.
  template <typename F>
  void for_each_cell(std::size_t x, F&& f) const {
    const std::size_t cb = cols_.cells_begin(x);
    const std::size_t ce = cols_.cells_end(x);
    if (rb_ >= re_ || cb >= ce) return;
    const float* cp = cols_.factor_product.data();
    for (std::size_t ti = rb_; ti < re_; ++ti) {
      const float rs = rows_.start_factor[ti];
      const float rf = rows_.end_factor[ti];
      std::int64_t off = px_.offset(row0_ + (ti - rb_), cols_.first[x]);
      for (std::size_t tj = cb; tj < ce; ++tj, off += px_.col_stride) {
        const float cov = (cp[tj] * rs) * rf;  // column factors, then row start, then row end
        float v[NC];
        for (int c = 0; c < NC; ++c) v[c] = px_.origin[off + px_.channel_offset(c)];
        f(cov, v);
      }
    }
  }

  // Footprints too large for one batch: powf inline.
  void single(std::size_t x) {
    const float* g = guide_ + x * NC;
    Sums<NC> acc;
    for_each_cell(x, [&](float cov, const float* v) {
      const float d = distance(g, v, std::integral_constant<int, NC>{});
      acc.add(::powf(d, l_) * cov, v);
    });
    finish(x, acc);
  }

  void finish(std::size_t x, const Sums<NC>& acc) {
    const float a = acc.weight_sum();
    // Not-greater also catches a NaN total weight.
    for (int c = 0; c < NC; ++c) {
      out_[x * NC + c] = a > 0.0f ? acc.value_sum(c) / a : guide_[x * NC + c];
    }
  }

  const Px& px_;
  const AxisTable& rows_;
  const AxisTable& cols_;
  std::size_t y_;
  std::size_t rb_, re_;
  std::uint64_t row0_;
  float l_;
  dpid_detail::PowBatch pow_;
  dpid_detail::PowForm form_;
  const float* guide_;
  float* out_;
};

// The pass shared by both variants.  `out` holds h * w * NC floats, every one
// of which is written.
template <int NC, typename Px>
void downscale(const Px& px, std::uint64_t in_rows, std::uint64_t in_cols, std::uint64_t h,
               std::uint64_t w, float l, float* out) {
  const float sy = static_cast<float>(in_rows) / static_cast<float>(h);
  const float sx = static_cast<float>(in_cols) / static_cast<float>(w);
  const AxisTable rows = make_axis_table(h, sy, in_rows);
  const AxisTable cols = make_axis_table(w, sx, in_cols);
  const ColumnGroups groups = make_column_groups(cols, w, px.col_stride);

  float kernel_sum = 0.0f;
  for (const auto& kernel_row : kKernel) {
    for (float k : kernel_row) kernel_sum = kernel_sum + k;
  }
  const float recip_kernel_sum = 1.0f / max_f(kernel_sum, kMeanFloor);

  // l = -0 compares equal to 0 as well; NaN does not.
  const bool by_area = l == 0.0f;
  const std::size_t row_len = static_cast<std::size_t>(w) * NC;
  const std::size_t sums_len = static_cast<std::size_t>(w) * (NC + 1);
  // Output row r's means live in slot r % 3.
  std::vector<float> means(3 * row_len);
  std::vector<float> sums(by_area ? 3 * sums_len : 0);
  std::vector<float> guide(row_len);
  std::vector<Float4> scratch(by_area ? 0 : kPowBatch / 4 * (1 + NC));
  const dpid_detail::PowBatch pow = dpid_detail::pow_batch_for(best_simd_level());
  const dpid_detail::PowForm form = dpid_detail::pow_form(l);
  auto compute_row = [&](std::size_t r) {
    const std::size_t slot = r % 3;
    mean_row<NC>(px, rows, r, groups, w, means.data() + slot * row_len,
                 by_area ? sums.data() + slot * sums_len : nullptr);
  };
  auto means_of = [&](std::size_t r) { return means.data() + (r % 3) * row_len; };

  compute_row(0);
  if (h > 1) compute_row(1);
  for (std::size_t y = 0; y < h; ++y) {
    if (y >= 1 && y + 1 < h) compute_row(y + 1);
    const std::size_t up = y == 0 ? 0 : y - 1;
    const std::size_t down = y + 1 < h ? y + 1 : h - 1;
    const float* const neighbours[3] = {means_of(up), means_of(y), means_of(down)};
    guidance_row<NC>(neighbours, w, recip_kernel_sum, guide.data());
    float* out_row = out + y * row_len;
    if (by_area) {
      area_row<NC>(sums.data() + (y % 3) * sums_len, guide.data(), w, out_row);
    } else {
      WeightedRow<NC, Px>(px, rows, y, cols, l, pow, form, guide.data(), out_row)
          .run(groups, w, scratch.data());
    }
  }
}

}  // namespace

Image2 dpid_2d(const Image2& image, std::uint64_t h, std::uint64_t w, float l) {
  // Every element is written below, so the result need not be cleared; the
  // size limits are checked here, before any other work.
  Image2 result = Image2::uninitialized({h, w});
  if (h == 0 || w == 0) return result;
  const Pixels<true> px{image.origin_ptr(), image.strides[0], image.strides[1], 1};
  downscale<1>(px, image.rows(), image.cols(), h, w, l, result.origin_ptr());
  return result;
}

Image3 dpid_3d(const Image3& image, std::uint64_t h, std::uint64_t w, float l) {
  Image3 result = Image3::uninitialized({h, w, 3});
  if (h == 0 || w == 0) return result;
  const std::uint64_t channels = image.extents[2];
  // With rows and columns present the very first footprint is non-empty, so
  // a missing channel would be read at once.
  if (channels < 3 && image.rows() > 0 && image.cols() > 0) {
    VORELKAN_FAIL(std::string(kIndexOutOfBounds) + ": channel " + std::to_string(channels) +
                  " of an image with " + std::to_string(channels) +
                  (channels == 1 ? " channel" : " channels"));
  }
  if (image.strides[2] == 1) {
    const Pixels<true> px{image.origin_ptr(), image.strides[0], image.strides[1], 1};
    downscale<3>(px, image.rows(), image.cols(), h, w, l, result.origin_ptr());
  } else {
    const Pixels<false> px{image.origin_ptr(), image.strides[0], image.strides[1], image.strides[2]};
    downscale<3>(px, image.rows(), image.cols(), h, w, l, result.origin_ptr());
  }
  return result;
}

Image dpid_downscale(Image image, std::uint64_t h, std::uint64_t w, float l) {
  if (image.rank() == 2) {
    std::optional<Image2> input = image_to_2d(std::move(image));
    Image2 result = dpid_2d(*input, h, w, l);
    input.reset();
    return image_to_dynamic(std::move(result));
  }
  std::optional<Image3> input = image_to_3d(std::move(image));
  if (!input) VORELKAN_FAIL(kIncompatibleShapes);
  Image3 result = dpid_3d(*input, h, w, l);
  input.reset();
  return image_to_dynamic(std::move(result));
}

}  // namespace vorelkan
