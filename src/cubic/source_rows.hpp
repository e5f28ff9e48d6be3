// Where a sweep of the bicubic resize reads its source rows: either all of
// them in memory already (the intake copy), or copied band by band from
// row-major memory that the call does not own into a small ring of its
// own, each row once, just before the sweep computes on it.  The sweep asks
// for each window of rows before it reads any of them; the bits do not
// depend on where the rows lie.  Internal to the bicubic resize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/table.hpp"
#include "cubic/passes.hpp"

namespace vorelkan::cubic {

// Source rows [lo, hi) that a sweep is about to read.
struct RowWindow {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

class SourceRows {
 public:
  // Every row of `src` in place.
  explicit SourceRows(const SourceView& src) : origin_(src.origin), stride_(src.row_stride) {}

  // Rows of `span` floats, dense and one after another from `origin`,
  // copied into a ring as `windows` (every window the sweep will ask for,
  // in its order) reach them.  A row is copied the first time a window
  // takes it in and kept while a later window still names it, so that no
  // row is ever read twice from `origin`.  Allocates the ring.
  SourceRows(const float* origin, std::size_t span, std::vector<RowWindow> windows);

  // Makes rows [window.lo, window.hi) readable through row(); the next of
  // the planned windows, where there is a plan.
  void cover(RowWindow window) {
    if (banded_) copy_rows(window);
  }

  const float* row(std::uint64_t r) const {
    if (!banded_) return origin_ + static_cast<std::int64_t>(r) * stride_;
    return ring_.row(r % capacity_);
  }

  // Rows the ring holds at most (0 where the rows are read in place).
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void copy_rows(RowWindow window);

  const float* origin_;
  std::int64_t stride_;
  bool banded_ = false;
  std::size_t span_ = 0;
  std::vector<RowWindow> windows_;
  // keep_from_[k]: the least row that window k or a later one names.
  std::vector<std::uint64_t> keep_from_;
  std::size_t next_ = 0;
  std::uint64_t copied_to_ = 0;  // every row below it was copied or is never read
  std::size_t capacity_ = 0;
  Table<float> ring_;
};

}  // namespace vorelkan::cubic
