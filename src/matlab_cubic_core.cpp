#include "matlab_cubic_core.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cubic_passes.hpp"
#include "failure.hpp"

namespace vorelkan {
namespace {

using cubic_detail::SourceView;

// Float-to-integer conversions with every input defined: a plain cast of an
// out-of-range or NaN float is undefined behaviour.

// NaN and negatives give 0, values at or above 2^64 the largest value.
std::uint64_t saturating_u64(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// NaN gives 0; values outside the range give the nearer end.
std::int64_t saturating_i64(float value) {
  if (value != value) return 0;
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Signed addition that wraps instead of overflowing; only reachable with a
// saturated window start, whose table the array limits refuse anyway.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Index of position s in the symmetric extension of an axis of n samples:
// 0 .. n-1, then n-1 .. 0, repeating every 2n.  The caller guarantees that
// 2n fits comfortably in a signed 64-bit integer.
std::uint64_t mirrored_index(std::int64_t s, std::uint64_t n) {
  if (n == 0) VORELKAN_FAIL(kRemainderByZero);
  const std::int64_t length = static_cast<std::int64_t>(n);
  // Positions inside the axis or one reflection away need no division;
  // these are the same values the residue below gives.
  if (s >= 0 && s < length) return static_cast<std::uint64_t>(s);
  if (s < 0 && s >= -length) return static_cast<std::uint64_t>(-1 - s);
  if (s >= length && s < 2 * length) return static_cast<std::uint64_t>(2 * length - 1 - s);
  const std::int64_t m = static_cast<std::int64_t>(2 * n);
  const std::int64_t r = ((s % m) + m) % m;  // C++ % takes the dividend's sign
  const std::uint64_t residue = static_cast<std::uint64_t>(r);
  return residue < n ? residue : 2 * n - 1 - residue;
}

std::string shape_text(const std::uint64_t* extents, std::size_t rank) {
  std::string text = "[";
  for (std::size_t a = 0; a < rank; ++a) {
    if (a != 0) text += ", ";
    text += std::to_string(extents[a]);
  }
  return text + "]";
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

// Writes the pass result, dense and row-major, into `destination`, whose
// shape the caller has made (table rows, cols[, chans]) for axis 0 and
// (rows, table rows[, chans]) for axis 1.
void resample_into(const SourceView& source, const AxisContributions& table, int axis,
                   float* destination) {
  const cubic_detail::CubicKernels& kernels = cubic_detail::kernels_for(best_simd_level());
  if (axis == 0) {
    cubic_detail::resample_rows(source, table, destination, kernels);
  } else if (axis == 1) {
    cubic_detail::resample_columns(source, table, destination, kernels);
  } else {
    VORELKAN_FAIL("resize_along_axis: the axis must be 0 or 1");
  }
}

template <std::size_t Rank>
std::array<std::uint64_t, Rank> pass_shape(const std::array<std::uint64_t, Rank>& extents,
                                           const AxisContributions& table, int axis) {
  std::array<std::uint64_t, Rank> shape = extents;
  if (axis == 0 || axis == 1) shape[static_cast<std::size_t>(axis)] = table.output_length();
  return shape;
}

template <std::size_t Rank>
FixedImage<Rank> resize_along_axis_impl(const FixedImage<Rank>& source,
                                        const AxisContributions& table, int axis) {
  if (axis != 0 && axis != 1) VORELKAN_FAIL("resize_along_axis: the axis must be 0 or 1");
  // Every element is written by the pass.
  FixedImage<Rank> result = FixedImage<Rank>::uninitialized(pass_shape(source.extents, table, axis));
  resample_into(view_of(source), table, axis, result.buffer.data());
  return result;
}

// The body shared by the 2-D and 3-D paths.  `Rank` 2 carries no channel
// axis; the working arrays are row-major.
//
// `output` either has its buffer, or (`deferred`) only its shape and
// strides: then the body gives it one, taking over the input's own buffer
// where the result fits in it and the sweep never writes ahead of what it
// still reads, which spares the first touch of a fresh buffer.
template <std::size_t Rank>
void cubic_resize_body(FixedImage<Rank> image, FixedImage<Rank>& output, std::uint64_t h,
                       std::uint64_t w, SimdLevel level, bool deferred = false) {
  const cubic_detail::CubicKernels& kernels = cubic_detail::kernels_for(level);
  const std::uint64_t rows = image.extents[0];
  const std::uint64_t cols = image.extents[1];
  const float scale_h = static_cast<float>(h) / static_cast<float>(rows);
  const float scale_w = static_cast<float>(w) / static_cast<float>(cols);
  // The axis with the smaller scale goes first; ties and NaN scales take
  // the columns first.  The order changes the bits, not just the speed.
  const bool rows_first = scale_w > scale_h;

  // Both tables exist before any pass; the row table is built first, so an
  // empty row axis is reported before an empty column axis.
  const AxisContributions row_table = compute_contributions(rows, h, scale_h);
  const AxisContributions col_table = compute_contributions(cols, w, scale_w);

  // The working arrays' limits hold as if each pass made its full result,
  // although the two passes run interleaved through small buffers.
  std::array<std::uint64_t, Rank> first_shape = image.extents;
  first_shape[rows_first ? 0 : 1] = rows_first ? h : w;
  checked_element_count(first_shape.data(), Rank, sizeof(float));
  std::array<std::uint64_t, Rank> second_shape = first_shape;
  second_shape[0] = h;
  second_shape[1] = w;
  const std::size_t second_count =
      checked_element_count(second_shape.data(), Rank, sizeof(float));
  const std::uint64_t chans = Rank == 3 ? second_shape[Rank - 1] : 1;

  // The output has the result's shape and layout unless one channel is to
  // be spread (or the count is wrong): then the result needs its own array.
  const bool direct = Rank == 2 || chans == 3;
  const cubic_detail::SourceView source = view_of(image);
  bool reused = false;
  if (deferred) {
    const std::size_t count = checked_element_count(output.extents.data(), Rank, sizeof(float));
    reused = direct && image.is_row_major() && count <= image.buffer.size() &&
             image.buffer.has_own_pages() &&
             cubic_detail::may_write_over_source(source, row_table, col_table, rows_first);
    output.buffer = reused ? std::move(image.buffer) : FloatBuffer::uninitialized(count);
  }
  FixedImage<Rank> second;
  if (!direct) second = FixedImage<Rank>::uninitialized(second_shape);
  float* destination = direct ? output.buffer.data() : second.buffer.data();
  if (rows_first) {
    cubic_detail::resample_rows_then_columns(source, row_table, col_table, destination, kernels);
  } else {
    cubic_detail::resample_columns_then_rows(source, col_table, row_table, destination, kernels);
  }
  image.buffer.reset();
  if (reused) output.buffer.shrink_to(second_count);
  if (direct) return;

  if (chans != 1) {
    VORELKAN_FAIL("could not broadcast array from shape: " + shape_text(second_shape.data(), Rank) +
                  " to: " + shape_text(output.extents.data(), Rank));
  }
  // One channel spread over the output's three.
  const float* from = second.buffer.data();
  float* to = output.buffer.data();
  for (std::size_t e = 0; e < second_count; ++e) {
    to[3 * e] = from[e];
    to[3 * e + 1] = from[e];
    to[3 * e + 2] = from[e];
  }
}

}  // namespace

float cubic_kernel(float x) {
  // Evaluated in exactly this order; regrouping changes the rounding.
  const float ax = std::fabs(x);
  const float x2 = x * x;
  const float x3 = x2 * ax;
  if (ax <= 1.0f) return ((x2 * -2.5f) + (x3 * 1.5f)) + 1.0f;
  if (ax <= 2.0f) return ((ax * -4.0f) + ((x2 * 2.5f) + (x3 * -0.5f))) + 2.0f;
  return 0.0f;  // outside the support, and NaN
}

AxisContributions compute_contributions(std::uint64_t input_length, std::uint64_t output_length,
                                        float scale) {
  // A NaN scale is not shrinking; a zero scale gives an infinite width.
  const bool shrinking = scale < 1.0f;
  const float width = shrinking ? 4.0f / scale : 4.0f;
  const std::uint64_t slots = saturating_add(saturating_u64(std::ceil(width)), 2);

  AxisContributions table;
  if (output_length == 0) {
    table.weights = TableArray<float>::uninitialized(0, 0);
    table.indices = TableArray<std::uint64_t>::uninitialized(0, 0);
    return table;
  }

  // All limits before any allocation: the raw tables, then the mirror
  // sequence of 2n entries that the index arithmetic stands in for.
  {
    const std::uint64_t raw[2] = {output_length, slots};
    checked_element_count(raw, 2, sizeof(float));
    checked_element_count(raw, 2, sizeof(std::uint64_t));
    if (input_length > std::numeric_limits<std::uint64_t>::max() / 2) {
      VORELKAN_FAIL(kCapacityOverflow);
    }
    const std::uint64_t mirror[1] = {2 * input_length};
    checked_element_count(mirror, 1, sizeof(std::uint64_t));
  }
  TableArray<float> weights = TableArray<float>::uninitialized(output_length, slots);
  TableArray<std::uint64_t> indices = TableArray<std::uint64_t>::uninitialized(output_length, slots);

  // The order of every operation below is fixed: it decides the bits.
  const float inv = 1.0f / scale;
  const float offset = (1.0f - inv) * 0.5f;
  const float half = width * 0.5f;
  for (std::uint64_t k = 0; k < output_length; ++k) {
    // 1-based output coordinate k + 1 mapped to a 1-based input coordinate.
    const float u = ((static_cast<float>(k) + 1.0f) * inv) + offset;
    const std::int64_t left = saturating_i64(std::floor(u - half));
    float* w = weights.row(k);
    std::uint64_t* idx = indices.row(k);
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < slots; ++j) {
      const std::int64_t s = wrapping_add(wrapping_add(left, -1), static_cast<std::int64_t>(j));
      const float d = (u - static_cast<float>(s)) - 1.0f;  // subtract s first, then 1
      const float weight = shrinking ? cubic_kernel(d * scale) * scale : cubic_kernel(d);
      w[j] = weight;
      idx[j] = mirrored_index(s, input_length);
      sum = sum + weight;
    }
    // A NaN sum normalises too; only a sum of +0 or -0 is left alone.
    if (sum != 0.0f) {
      for (std::uint64_t j = 0; j < slots; ++j) w[j] = w[j] / sum;
    }
  }

  // Drop the slot columns that are +0 or -0 in every row (NaN is kept), so
  // the passes never multiply by a slot that carries no weight anywhere.
  std::vector<std::uint64_t> kept;
  for (std::uint64_t j = 0; j < slots; ++j) {
    for (std::uint64_t k = 0; k < output_length; ++k) {
      if (weights(k, j) != 0.0f) {
        kept.push_back(j);
        break;
      }
    }
  }
  table.weights = TableArray<float>::uninitialized(output_length, kept.size());
  table.indices = TableArray<std::uint64_t>::uninitialized(output_length, kept.size());
  for (std::uint64_t k = 0; k < output_length; ++k) {
    for (std::size_t t = 0; t < kept.size(); ++t) {
      table.weights(k, t) = weights(k, kept[t]);
      table.indices(k, t) = indices(k, kept[t]);
    }
  }
  return table;
}

Image2 resize_along_axis(const Image2& source, const AxisContributions& contributions, int axis) {
  return resize_along_axis_impl(source, contributions, axis);
}

Image3 resize_along_axis(const Image3& source, const AxisContributions& contributions, int axis) {
  return resize_along_axis_impl(source, contributions, axis);
}

void cubic_resize_2d(Image2 image, Image2& output, std::uint64_t h, std::uint64_t w) {
  cubic_resize_body(std::move(image), output, h, w, best_simd_level());
}

void cubic_resize_3d(Image3 image, Image3& output, std::uint64_t h, std::uint64_t w) {
  cubic_resize_body(std::move(image), output, h, w, best_simd_level());
}

Image cubic_resize_image(Image image, std::uint64_t h, std::uint64_t w) {
  return cubic_detail::cubic_resize_image_at(std::move(image), h, w, best_simd_level());
}

namespace cubic_detail {

// The output's shape and limits come before anything else.  Its buffer
// comes at once where it cannot fit in the input's, so that a request too
// large for memory fails first too; otherwise the body chooses it.  It is
// not zero-filled: the passes write every element of it on every path that
// returns it, a table of 0 taps included (its sums are +0).
template <std::size_t Rank>
FixedImage<Rank> output_for(const std::array<std::uint64_t, Rank>& extents, const Image& input,
                            bool& deferred) {
  const std::size_t count = checked_element_count(extents.data(), Rank, sizeof(float));
  deferred = count <= input.buffer.size();
  FixedImage<Rank> output;
  output.extents = extents;
  output.strides = row_major_strides(extents);
  if (!deferred) output.buffer = FloatBuffer::uninitialized(count);
  return output;
}

Image cubic_resize_image_at(Image image, std::uint64_t h, std::uint64_t w, SimdLevel level) {
  bool deferred = false;
  if (image.rank() == 3) {
    Image3 output = output_for<3>({h, w, 3}, image, deferred);
    std::optional<Image3> image3 = image_to_3d(std::move(image));
    cubic_resize_body(std::move(*image3), output, h, w, level, deferred);
    return image_to_dynamic(std::move(output));
  }
  // An absurd size fails first even for an image of the wrong rank.
  Image2 output = output_for<2>({h, w}, image, deferred);
  std::optional<Image2> image2 = image_to_2d(std::move(image));
  if (!image2) VORELKAN_FAIL(kIncompatibleShapes);
  cubic_resize_body(std::move(*image2), output, h, w, level, deferred);
  return image_to_dynamic(std::move(output));
}

}  // namespace cubic_detail

}  // namespace vorelkan
