/*
 * Maps output positions along one axis back to the input cells they cover, and rearranges the
 * column result for vector reading. An axis table comes first: one flat run of coverage factors
 * per output index, delimited by begin offsets, so an empty footprint is simply two equal
 * neighbouring offsets. The two tests on a finished table decide which shortcuts a pass may take.
 * Grouping then interleaves the column runs lane by lane, padding shorter ones to the longest of
 * their group.
 */
#include "dpid/footprints.hpp"

#include <cmath>

#include "core/numeric.hpp"

namespace vorelkan::dpid {
namespace {

// On a tie or a NaN, both helpers return their first argument.
float max_f(float a, float b) { return a < b ? b : a; }
float min_f(float a, float b) { return b < a ? b : a; }

}  // namespace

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
    // Clamping to the length keeps a rounded-up p1 from reaching past the input; if end is not
    // above first, the footprint stays empty.
    const std::uint64_t end = saturating_u64(min_f(std::ceil(p1), length_f));
    table.first[n] = first;
    table.begin[n] = table.start_factor.size();
    for (std::uint64_t k = first; k < end; ++k) {
      // With 5 cells to 2 outputs the step is 2.5: output 0 takes cells 0 to 2 with stop 1, 1,
      // 0.5, and output 1 takes cells 2 to 4 with start 0.5, 1, 1.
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

std::size_t whole_cells(const AxisTable& table) {
  const std::size_t count = table.first.size();
  if (count == 0) return 0;
  const std::size_t cells = table.begin[1] - table.begin[0];
  if (cells == 0) return 0;
  for (std::size_t n = 0; n < count; ++n) {
    // Reducing 12 cells to 4 passes with first = 0, 3, 6, 9 and three cells each.
    if (table.first[n] != n * cells || table.begin[n + 1] - table.begin[n] != cells) return 0;
  }
  for (std::size_t k = 0; k < table.start_factor.size(); ++k) {
    if (table.start_factor[k] != 1.0f || table.end_factor[k] != 1.0f) return 0;
  }
  return cells;
}

bool no_empty_footprint(const AxisTable& table) {
  for (std::size_t n = 0; n + 1 < table.begin.size(); ++n) {
    if (table.begin[n + 1] == table.begin[n]) return false;
  }
  return true;
}

ColumnGroups make_column_groups(const AxisTable& cols, std::size_t w, std::int64_t col_stride,
                                std::size_t lanes) {
  ColumnGroups groups;
  // Rounds up: 10 columns in 4 lanes make 3 groups, the last with two lanes that are padding
  // throughout.
  const std::size_t count = (w + lanes - 1) / lanes;
  groups.begin.resize(count + 1);
  groups.has_next.resize(count);
  groups.lane_step.resize(count);
  const std::uint64_t in_cols = cols.first.empty() ? 0 : cols.length;
  std::vector<std::size_t> cells(lanes);
  for (std::size_t g = 0; g < count; ++g) {
    groups.begin[g] = groups.factor.size() / lanes;
    // Padding reads column 0, which has a next column only if the input has at least two.
    bool has_next = in_cols >= 2;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < lanes; ++k) {
      const std::size_t x = lanes * g + k;
      cells[k] = x < w ? cols.begin[x + 1] - cols.begin[x] : 0;
      if (cells[k] > longest) longest = cells[k];
    }
    for (std::size_t t = 0; t < longest; ++t) {
      for (std::size_t k = 0; k < lanes; ++k) {
        float factor = 0.0f;
        std::int32_t keep = 0;
        std::int64_t offset = 0;
        if (t < cells[k]) {
          const std::size_t x = lanes * g + k;
          factor = cols.factor_product[cols.begin[x] + t];
          keep = -1;
          offset = static_cast<std::int64_t>(cols.first[x] + t) * col_stride;
          if (cols.first[x] + t + 1 >= in_cols) has_next = false;
        }
        groups.factor.push_back(factor);
        groups.keep.push_back(keep);
        groups.offset.push_back(offset);
      }
    }
    groups.has_next[g] = has_next;
    // Regular lanes: every lane as long as the longest, and one step
    // between neighbouring lanes' offsets in every padded cell.
    const std::size_t first_cell = groups.begin[g] * lanes;
    const std::int64_t step =
        lanes > 1 && longest > 0 ? groups.offset[first_cell + 1] - groups.offset[first_cell] : 0;
    bool regular = step != 0;
    // A non-zero step lets readers skip the keep mask, so one padded lane must rule it out.
    for (std::size_t k = 0; k < lanes && regular; ++k) regular = cells[k] == longest;
    for (std::size_t t = 0; t < longest && regular; ++t) {
      for (std::size_t k = 1; k < lanes && regular; ++k) {
        const std::size_t at = first_cell + t * lanes + k;
        regular = groups.offset[at] - groups.offset[at - 1] == step;
      }
    }
    groups.lane_step[g] = regular ? step : 0;
  }
  groups.begin[count] = groups.factor.size() / lanes;
  return groups;
}

}  // namespace vorelkan::dpid
