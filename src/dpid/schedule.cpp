#include "dpid/schedule.hpp"

namespace vorelkan::dpid {

bool may_overwrite_input(const AxisTable& rows, const ColumnGroups& groups, std::size_t lanes,
                         bool by_area, bool keep, std::size_t most_row_cells, std::uint64_t h,
                         std::uint64_t w, std::size_t nc, std::int64_t in_row_floats) {
  if (in_row_floats <= 0) return false;
  if (!by_area) {
    if (!keep) return false;
    for (std::size_t g = 0; g + 1 < groups.begin.size(); ++g) {
      const std::size_t cells = most_row_cells * (groups.begin[g + 1] - groups.begin[g]);
      if (!fits_power_batch(cells, lanes)) return false;
    }
  }
  // Once output rows 0 .. y are written, later steps read the footprints of
  // the mean rows they make, from the first of them on.
  const auto row_floats = static_cast<std::uint64_t>(in_row_floats);
  for (std::uint64_t y = 0; y + 1 < h; ++y) {
    const std::size_t next = last_mean_row_of_step(y + 1, h);
    if (next == last_mean_row_of_step(y, h)) continue;  // nothing more is read
    if ((y + 1) * w * nc > rows.first[next] * row_floats) return false;
  }
  return true;
}

bool whole_area_may_overwrite_input(std::size_t cells_per_row_footprint, std::uint64_t w,
                                    std::size_t nc, std::int64_t in_row_floats) {
  return in_row_floats > 0 &&
         w * nc <= cells_per_row_footprint * static_cast<std::uint64_t>(in_row_floats);
}

}  // namespace vorelkan::dpid
