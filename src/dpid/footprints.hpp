// The footprints of the downscaler's output pixels, worked out once per
// axis and call: for each output index, its input cells and their coverage
// factors; and the column footprints laid out in groups of neighbouring
// output columns, one group per vector of the chosen kernel set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dpid/job.hpp"

namespace vorelkan::dpid {

// Footprints of every output index along one axis, with the coverage factors
// of each input cell under them.  They depend only on (count, step, length),
// so they are built once per call.  Laid out as AxisView describes.
struct AxisTable {
  std::vector<std::uint64_t> first;
  std::vector<std::size_t> begin;
  std::vector<float> start_factor;
  std::vector<float> end_factor;
  // start_factor * end_factor: the column part of a pixel's coverage, which
  // is always formed first.
  std::vector<float> factor_product;
  std::uint64_t length = 0;  // input cells along the axis

  AxisView view() const {
    return {first.data(), begin.data(), start_factor.data(), end_factor.data(),
            factor_product.data()};
  }
};

AxisTable make_axis_table(std::uint64_t count, float step, std::uint64_t length);

// The cells of every footprint when each footprint covers the same number
// of whole cells, the next starting where the last one ends (a whole
// reduction factor): every coverage factor is then exactly 1.  Else 0.
std::size_t whole_cells(const AxisTable& table);

// Whether no footprint of the axis is empty, so that every coverage sum of
// a pixel footprint is positive.
bool no_empty_footprint(const AxisTable& table);

// The column footprints in groups of `lanes` neighbouring output columns,
// laid out as GroupView describes.
struct ColumnGroups {
  std::vector<std::size_t> begin;
  std::vector<float> factor;
  std::vector<std::int32_t> keep;
  std::vector<std::int64_t> offset;
  std::vector<char> has_next;
  std::vector<std::int64_t> lane_step;

  GroupView view() const {
    return {begin.size() - 1, begin.data(), factor.data(), keep.data(), offset.data(),
            has_next.data(), lane_step.data()};
  }
};

ColumnGroups make_column_groups(const AxisTable& cols, std::size_t w, std::int64_t col_stride,
                                std::size_t lanes);

}  // namespace vorelkan::dpid
