// Scaffolding that both algorithm entries share: the choice between the 2-D
// and 3-D forms by the image's rank, and the result's buffer, which may be
// the input's own copy written over.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/buffer.hpp"
#include "core/failure.hpp"
#include "core/image.hpp"

namespace vorelkan {

template <std::size_t Rank>
using RankTag = std::integral_constant<std::size_t, Rank>;

// Calls body(RankTag<R>{}, image) with R = Preferred when the image has
// that rank and R = Other for every other rank; the body converts with
// require_rank<R>, which fails for a wrong rank, at the point in its own
// order of checks where that failure belongs.
template <std::size_t Preferred, std::size_t Other, typename Body>
Image dispatch_rank(Image image, Body&& body) {
  if (image.rank() == Preferred) return image_to_dynamic(body(RankTag<Preferred>{}, std::move(image)));
  return image_to_dynamic(body(RankTag<Other>{}, std::move(image)));
}

// The fixed-rank form, or the incompatible-shapes failure (the image is
// released either way).
template <std::size_t Rank>
FixedImage<Rank> require_rank(Image&& image) {
  std::optional<FixedImage<Rank>> fixed = image_to_fixed<Rank>(std::move(image));
  if (!fixed) VORELKAN_FAIL(kIncompatibleShapes);
  return std::move(*fixed);
}

// The buffer of a result of `count` floats (the call's memory as a whole:
// docs/development.md, "Memory").  A result that takes more than half of
// the input's copy may be written over it, which keeps the call's peak
// memory near twice the input; a smaller one is better in a buffer of
// its own, so that the whole copy, every page still backed, is kept for the
// next call's copy (see mapping_cache.hpp) instead of being cut to the
// result's size.  Where the result is not to be written over the copy (it
// is small, it does not fit, or the copy is heap memory), it is allocated at
// once, so that a request too large for memory fails before any other work
// of the call.  Otherwise the body decides, once it knows whether its sweep
// could overtake what it still has to read: settle() then takes the input's
// buffer, whose pages past the result finish() gives back, or allocates
// afresh.
class ResultBuffer {
 public:
  ResultBuffer(std::size_t count, const FloatBuffer& input)
      : count_(count),
        deferred_(input.has_own_pages() && count <= input.size() && count > input.size() / 2) {
    if (!deferred_) buffer_ = FloatBuffer::uninitialized(count);
  }

  // Whether settle() may still take the input's buffer.
  bool deferred() const noexcept { return deferred_; }

  // `input` may be null where write_over_input is false.
  float* settle(FloatBuffer* input, bool write_over_input) {
    if (deferred_) {
      reused_ = write_over_input && input != nullptr;
      buffer_ = reused_ ? std::move(*input) : FloatBuffer::uninitialized(count_);
      deferred_ = false;
    }
    return buffer_.data();
  }

  FloatBuffer finish() noexcept {
    if (reused_) buffer_.shrink_to(count_);
    return std::move(buffer_);
  }

 private:
  std::size_t count_;
  bool deferred_;
  bool reused_ = false;
  FloatBuffer buffer_;
};

}  // namespace vorelkan
