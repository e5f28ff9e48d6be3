#include "cubic/cubic.hpp"

#include <array>
#include <string>

#include "core/array_limits.hpp"
#include "core/entry.hpp"
#include "core/failure.hpp"
#include "core/float_environment.hpp"
#include "cubic/axes.hpp"
#include "cubic/passes.hpp"
#include "cubic/sweeps.hpp"

namespace vorelkan::cubic {
namespace {

std::string shape_text(const std::uint64_t* extents, std::size_t rank) {
  std::string text = "[";
  for (std::size_t a = 0; a < rank; ++a) {
    if (a != 0) text += ", ";
    text += std::to_string(extents[a]);
  }
  return text + "]";
}

template <std::size_t Rank>
bool extents_empty(const std::array<std::uint64_t, Rank>& extents) {
  for (std::uint64_t extent : extents) {
    if (extent == 0) return true;
  }
  return false;
}

template <std::size_t Rank>
SourceView view_of(const FixedImage<Rank>& image) {
  SourceView view;
  view.origin = image.origin_ptr();
  view.rows = image.extents[0];
  view.cols = image.extents[1];
  view.row_stride = image.strides[0];
  view.col_stride = image.strides[1];
  if constexpr (Rank == 3) {
    view.chans = image.extents[2];
    view.chan_stride = image.strides[2];
  } else {
    view.chans = 1;
    view.chan_stride = 1;
  }
  return view;
}

// The body shared by the 2-D and 3-D paths.  `Rank` 2 carries no channel
// axis; the working arrays are row-major.  The output's buffer is `result`'s,
// which may take over the input's own buffer where the result has the
// output's layout and the sweep never writes ahead of what it still reads.
template <std::size_t Rank>
FloatBuffer cubic_resize_body(FixedImage<Rank> image, const std::array<std::uint64_t, Rank>& extents,
                              ResultBuffer& result, std::uint64_t h, std::uint64_t w,
                              const CubicKernels& kernels) {
  const bool nothing = extents_empty(image.extents);
  const ResizeAxes axes = resize_axes(image.extents[0], image.extents[1], h, w, nothing);
  const bool rows_first = axes.rows_first;

  // The working arrays' limits hold as if each pass made its full result,
  // although the two passes run interleaved through small buffers.
  std::array<std::uint64_t, Rank> first_shape = image.extents;
  first_shape[rows_first ? 0 : 1] = rows_first ? h : w;
  checked_element_count(first_shape.data(), Rank, sizeof(float));
  std::array<std::uint64_t, Rank> second_shape = first_shape;
  second_shape[0] = h;
  second_shape[1] = w;
  const std::size_t second_count = checked_element_count(second_shape.data(), Rank, sizeof(float));
  const std::uint64_t chans = Rank == 3 ? second_shape[Rank - 1] : 1;

  // The output has the result's shape and layout unless one channel is to
  // be spread (or the count is wrong): then the result needs its own array.
  const bool direct = Rank == 2 || chans == 3;
  const SourceView source = view_of(image);
  const bool write_over_input =
      !nothing && direct && result.deferred() && image.is_row_major() &&
      may_write_over_source(source, axes.row_table, axes.col_table(), rows_first);
  // Before the input's buffer may pass to the result.
  const bool streaming = image.buffer.size() * sizeof(float) >= kStreamingBytes;
  float* output = result.settle(&image.buffer, write_over_input);
  FixedImage<Rank> second;
  if (!direct) second = FixedImage<Rank>::uninitialized(second_shape);
  float* destination = direct ? output : second.buffer.data();
  if (nothing) {
    // No element to write: with an empty input, an output with elements
    // fails in a table (an empty row or column axis, met above) or in the
    // broadcast below (no channels).
  } else {
    SweepOrder order;
    order.over_source = write_over_input;
    order.streaming = streaming;
    sweep(source, axes, destination, kernels, order);
  }
  image.buffer.reset();
  if (direct) return result.finish();

  if (chans != 1) {
    VORELKAN_FAIL("could not broadcast array from shape: " + shape_text(second_shape.data(), Rank) +
                  " to: " + shape_text(extents.data(), Rank));
  }
  // One channel spread over the output's three.
  const float* from = second.buffer.data();
  for (std::size_t e = 0; e < second_count; ++e) {
    output[3 * e] = from[e];
    output[3 * e + 1] = from[e];
    output[3 * e + 2] = from[e];
  }
  return result.finish();
}

}  // namespace

// The output's shape and limits come before anything else, and on the 2-D
// path before the rank test, so an absurd size fails first even for an
// image of the wrong rank.  The output is not zero-filled: the passes write
// every element of it on every path that returns it, a table of 0 taps
// included (its sums are +0).
Image cubic_resize_image(Image image, std::uint64_t h, std::uint64_t w, const CubicKernels& kernels) {
  const DefaultFloatEnvironment ieee_defaults;
  return dispatch_rank<3, 2>(std::move(image), [&](auto rank, Image&& taken) {
    constexpr std::size_t Rank = decltype(rank)::value;
    std::array<std::uint64_t, Rank> extents{};
    extents[0] = h;
    extents[1] = w;
    if constexpr (Rank == 3) extents[2] = 3;
    const std::size_t count = checked_element_count(extents.data(), Rank, sizeof(float));
    ResultBuffer result(count, taken.buffer);
    FixedImage<Rank> output;
    output.extents = extents;
    output.strides = row_major_strides(extents);
    output.buffer =
        cubic_resize_body(require_rank<Rank>(std::move(taken)), extents, result, h, w, kernels);
    return output;
  });
}

}  // namespace vorelkan::cubic
