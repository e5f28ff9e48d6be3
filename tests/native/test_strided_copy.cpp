// The intake copy without the interpreter: every element of a strided view
// lands where the image's strides say, whether the view is one block (one
// memory copy, layout kept) or not (a gather into row-major order), at any
// alignment and stride, and an empty view reads nothing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/strided_copy.hpp"
#include "harness.hpp"

namespace {

using vorelkan::StridedView;

// The float at index `index` of the view, read at its exact byte address.
float element(const StridedView& view, const std::vector<std::uint64_t>& index) {
  const char* at = view.data;
  for (std::size_t a = 0; a < index.size(); ++a) at += static_cast<std::int64_t>(index[a]) * view.byte_strides[a];
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

float element(const vorelkan::Image& image, const std::vector<std::uint64_t>& index) {
  std::int64_t at = image.origin;
  for (std::size_t a = 0; a < index.size(); ++a) at += static_cast<std::int64_t>(index[a]) * image.strides[a];
  return image.buffer.data()[at];
}

// Visits every index of the extents in row-major order.
template <typename F>
void each_index(const std::vector<std::uint64_t>& extents, F&& f) {
  for (std::uint64_t e : extents) {
    if (e == 0) return;
  }
  std::vector<std::uint64_t> index(extents.size(), 0);
  for (;;) {
    f(index);
    std::size_t axis = extents.size();
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < extents[axis]) break;
      index[axis] = 0;
    }
  }
}

void every_element_lands_where_the_strides_say() {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> extents;
    std::vector<std::int64_t> byte_strides;
    std::int64_t offset;  // bytes from the start of the source to element 0
    bool block;
  };
  const Case cases[] = {
      {"row-major", {3, 4, 2}, {32, 8, 4}, 0, true},
      {"column-major", {3, 4}, {4, 12}, 0, true},
      {"reversed rows", {3, 4}, {-16, 4}, 32, true},
      {"permuted, reversed", {2, 3, 4}, {-4, 32, 8}, 4, true},
      {"an axis of one", {3, 1, 4}, {16, 1000, 4}, 0, true},
      {"every second column", {3, 4}, {32, 8}, 0, false},
      {"packed record field", {5, 3}, {18, 6}, 2, false},  // 6-byte stride, odd address
      {"broadcast", {4, 3}, {0, 4}, 0, false},
      {"no axes", {}, {}, 4, true},
  };
  harness::Random random(5);
  const std::vector<float> values = random.values(256);
  for (const Case& c : cases) {
    std::vector<char> source(values.size() * sizeof(float) + 8);
    std::memcpy(source.data(), values.data(), values.size() * sizeof(float));
    const StridedView view{source.data() + c.offset, c.extents, c.byte_strides};
    CHECK(vorelkan::is_block(view) == c.block);
    const vorelkan::Image image = vorelkan::copy_to_image(view);
    ++harness::compared;
    CHECK(image.extents == c.extents);
    bool same = true;
    each_index(c.extents, [&](const std::vector<std::uint64_t>& index) {
      same = same && harness::bits(element(image, index)) == harness::bits(element(view, index));
    });
    if (!same) std::fprintf(stderr, "%s: an element differs\n", c.name);
    CHECK(same);
  }
}

// Blocks large enough to be written past the caches: every byte lands,
// whatever the source's alignment, the tail after the last whole line, and
// reversed rows (the block then starts below element 0).
void a_streamed_block_lands_whole() {
  struct Case {
    const char* name;
    std::size_t offset;  // bytes from a 64-byte boundary to the block's start
    std::size_t cols;    // floats per row; the rows fill just over the threshold
    bool reversed;
  };
  const Case cases[] = {
      {"aligned, whole lines", 0, 1024, false},
      {"odd address, a tail", 1, 1021, false},
      {"element aligned, one float over", 4, 1, false},
      {"reversed rows, a tail", 12, 1001, true},
  };
  harness::Random random(11);
  for (const Case& c : cases) {
    const std::size_t rows = vorelkan::kStreamedCopyBytes / sizeof(float) / c.cols + 1;
    const std::size_t count = rows * c.cols;
    const std::int64_t row_bytes = static_cast<std::int64_t>(c.cols * sizeof(float));
    std::vector<char> raw(count * sizeof(float) + 128);
    char* start = raw.data() + (64 - reinterpret_cast<std::uintptr_t>(raw.data()) % 64) + c.offset;
    const std::vector<float> values = random.values(count);
    std::memcpy(start, values.data(), count * sizeof(float));
    const StridedView view =
        c.reversed ? StridedView{start + (rows - 1) * row_bytes, {rows, c.cols}, {-row_bytes, 4}}
                   : StridedView{start, {rows, c.cols}, {row_bytes, 4}};
    CHECK(vorelkan::is_block(view));
    const vorelkan::Image image = vorelkan::copy_to_image(view);
    ++harness::compared;
    CHECK(image.buffer.size() == count);
    bool same = std::memcmp(image.buffer.data(), start, count * sizeof(float)) == 0;
    for (std::uint64_t i = 0; i < rows; i += 97) {
      same = same && harness::bits(element(image, {i, c.cols - 1})) ==
                         harness::bits(element(view, {i, c.cols - 1}));
    }
    if (!same) std::fprintf(stderr, "%s: the streamed block differs\n", c.name);
    CHECK(same);
  }
}

void an_empty_view_reads_nothing() {
  // A data pointer that must not be read.
  const StridedView view{nullptr, {3, 0, 2}, {8, 4, 4}};
  const vorelkan::Image image = vorelkan::copy_to_image(view);
  CHECK(image.buffer.size() == 0);
  CHECK(image.strides == (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace

int main() {
  every_element_lands_where_the_strides_say();
  a_streamed_block_lands_whole();
  an_empty_view_reads_nothing();
  return harness::finish("test_strided_copy");
}
