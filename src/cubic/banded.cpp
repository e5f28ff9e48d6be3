/*
 * Runs the two-pass bicubic resize straight from the caller's row-major memory. The entry function
 * picks a rank, and its helper checks the shapes and builds the computation, or returns null. On
 * that object prepare() must come before run(): it allocates the result and builds the tables that
 * run() then sweeps into, feeding the passes through a ring of source rows.
 */
#include "cubic/banded.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/array_limits.hpp"
#include "core/float_environment.hpp"
#include "core/image.hpp"
#include "cubic/axes.hpp"
#include "cubic/source_rows.hpp"

namespace vorelkan::cubic {
namespace {

template <std::size_t Rank>
class BandedResize final : public DirectRead {
 public:
  BandedResize(const std::array<std::uint64_t, Rank>& input,
               const std::array<std::uint64_t, Rank>& output, const CubicKernels& kernels)
      : input_(input), output_(output), kernels_(kernels) {}

  // In the entry's order: the result, the tables, the working arrays' limits.
  void prepare() override {
    const DefaultFloatEnvironment ieee_defaults;
    result_ = FixedImage<Rank>::uninitialized(output_);
    axes_ = resize_axes(input_[0], input_[1], output_[0], output_[1], false);
    // The shape between the passes has only the first pass's axis resized: 100x200x3 to 50x20 has
    // scales 0.5 and 0.1, so columns go first and it is 100x20x3.
    std::array<std::uint64_t, Rank> first_shape = input_;
    first_shape[axes_.rows_first ? 0 : 1] = output_[axes_.rows_first ? 0 : 1];
    // Called only for its failure; the count is dropped.
    checked_element_count(first_shape.data(), Rank, sizeof(float));
  }

  Image run(const float* data) override {
    const DefaultFloatEnvironment ieee_defaults;
    SourceView shape;
    shape.chans = Rank == 3 ? input_[2] : 1;
    SourceView source = dense_rows(shape, input_[0], input_[1]);
    source.origin = data;
    SourceRows rows(data, static_cast<std::size_t>(input_[1] * shape.chans),
                    planned_windows(source, axes_.row_table, axes_.col_table(), axes_.rows_first));
    // The ring's rows are in the caches when the passes read them, where
    // the strips' wider loads win over reading the table from the rows.
    SweepOrder order;
    order.rows = &rows;
    sweep(source, axes_, result_.buffer.data(), kernels_, order);
    // Moves the result out, so each prepare() serves one run().
    return image_to_dynamic(std::move(result_));
  }

 private:
  std::array<std::uint64_t, Rank> input_;
  std::array<std::uint64_t, Rank> output_;
  // Held by reference: the kernel set must outlive this object.
  const CubicKernels& kernels_;
  FixedImage<Rank> result_;
  ResizeAxes axes_;
};

template <std::size_t Rank>
std::unique_ptr<DirectRead> banded_for(const std::vector<std::uint64_t>& extents, std::uint64_t h,
                                       std::uint64_t w, const CubicKernels& kernels) {
  std::array<std::uint64_t, Rank> input{};
  std::array<std::uint64_t, Rank> output{};
  // Seeding both shapes from the extents carries the channel count into the output.
  for (std::size_t a = 0; a < Rank; ++a) input[a] = output[a] = extents[a];
  output[0] = h;
  output[1] = w;
  // Comes before the test for zeros, so an oversized result fails even when the input is empty.
  checked_element_count(output.data(), Rank, sizeof(float));
  for (std::size_t a = 0; a < Rank; ++a) {
    if (input[a] == 0 || output[a] == 0) return nullptr;
  }
  return std::make_unique<BandedResize<Rank>>(input, output, kernels);
}

}  // namespace

std::unique_ptr<DirectRead> banded_cubic_read(const std::vector<std::uint64_t>& extents,
                                              std::uint64_t h, std::uint64_t w,
                                              const CubicKernels& kernels) {
  if (extents.size() == 2) return banded_for<2>(extents, h, w, kernels);
  if (extents.size() == 3 && extents[2] == 3) return banded_for<3>(extents, h, w, kernels);
  return nullptr;
}

}  // namespace vorelkan::cubic
