#include "cubic/source_rows.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/failure.hpp"

namespace vorelkan::cubic {

SourceRows::SourceRows(const float* origin, std::size_t span, std::vector<RowWindow> windows)
    : origin_(origin),
      stride_(static_cast<std::int64_t>(span)),
      banded_(true),
      span_(span),
      windows_(std::move(windows)),
      keep_from_(windows_.size()) {
  std::uint64_t least = UINT64_MAX;
  for (std::size_t k = windows_.size(); k-- > 0;) {
    least = std::min(least, windows_[k].lo);
    keep_from_[k] = least;
  }
  // While window k is read, the ring holds every row from keep_from_[k] up
  // to the highest row copied so far.
  std::uint64_t highest = 0;
  std::uint64_t widest = 0;
  for (std::size_t k = 0; k < windows_.size(); ++k) {
    highest = std::max(highest, windows_[k].hi);
    if (highest > keep_from_[k]) widest = std::max(widest, highest - keep_from_[k]);
  }
  capacity_ = static_cast<std::size_t>(std::max<std::uint64_t>(widest, 1));
  ring_ = Table<float>::uninitialized(capacity_, span_);
}

void SourceRows::copy_rows(RowWindow window) {
  // The plan is the sweep's own schedule replayed: a window it did not
  // foresee would read a row the ring no longer holds.
  if (next_ >= windows_.size() || windows_[next_].lo != window.lo ||
      windows_[next_].hi != window.hi) {
    VORELKAN_FAIL("the bicubic sweep asked for source rows outside its plan");
  }
  // Rows below keep_from_ that were never copied are read by no window.
  for (std::uint64_t r = std::max(copied_to_, keep_from_[next_]); r < window.hi; ++r) {
    std::memcpy(ring_.row(r % capacity_), origin_ + r * span_, span_ * sizeof(float));
  }
  copied_to_ = std::max(copied_to_, window.hi);
  ++next_;
}

}  // namespace vorelkan::cubic
