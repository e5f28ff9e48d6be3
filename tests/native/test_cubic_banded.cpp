// The bicubic resize computed band by band from memory it does not own
// gives the bits of the resize of a copy, on every kernel set: shapes whose
// output rows end inside a band and on its edge, a single band, odd sizes,
// one and three channels, enlargements and reductions in both pass orders,
// a source large enough that the copy's sweep streams it.  The ring copies
// each source row once and reads it from nowhere else after that, and the
// cases that the copy must serve are refused before anything is read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/direct_read.hpp"
#include "cubic/banded.hpp"
#include "cubic/cubic.hpp"
#include "cubic/source_rows.hpp"
#include "harness.hpp"

namespace {

using vorelkan::KernelSet;

vorelkan::Image copy_of(const std::vector<float>& data, const std::vector<std::uint64_t>& extents) {
  vorelkan::Image image;
  image.extents = extents;
  image.strides.assign(extents.size(), 1);
  for (std::size_t a = extents.size() - 1; a-- > 0;) {
    image.strides[a] = image.strides[a + 1] * static_cast<std::int64_t>(extents[a + 1]);
  }
  image.buffer = vorelkan::FloatBuffer::uninitialized(data.size());
  std::memcpy(image.buffer.data(), data.data(), data.size() * sizeof(float));
  return image;
}

void bands_match_the_copy() {
  struct Case {
    std::uint64_t rows, cols, chans, h, w;  // chans 0: a 2-D image
    const char* what;
  };
  // Colour bands are 8 output rows, grey ones 16.
  const Case cases[] = {
      {64, 80, 3, 32, 40, "halve: output rows end on a band edge"},
      {61, 83, 3, 29, 41, "odd sizes: the last band is short"},
      {37, 45, 3, 70, 90, "enlarge, columns first"},
      {40, 30, 3, 13, 50, "rows first"},
      {30, 40, 3, 50, 9, "columns first, the ring of first-pass rows wraps"},
      {40, 300, 3, 7, 290, "rows first, one band"},
      {5, 6, 3, 8, 9, "enlarge from fewer rows than a band"},
      {2, 3, 3, 9, 11, "windows covering the whole tiny axis"},
      {300, 7, 3, 5, 7, "windows wider than a strip"},
      {1000, 9, 3, 3, 9, "one window spans nearly the whole input"},
      {1, 70, 3, 5, 9, "one row"},
      {50, 1, 3, 17, 1, "one column"},
      {9, 200, 3, 9, 37, "unchanged rows: one tap"},
      {70, 90, 0, 33, 41, "grey, columns first"},
      {33, 21, 0, 17, 40, "grey, rows first, one row past a band"},
      {35, 129, 0, 60, 131, "grey, enlarging, vector tails"},
      {20, 700, 3, 11, 800, "rows longer than one range of the row pass"},
      {1300, 1100, 3, 650, 551, "a source that the copy's sweep streams, columns first"},
      {1100, 1300, 3, 549, 650, "the same, rows first"},
      {1200, 1200, 0, 1700, 1700, "grey, streamed, the axes share a table"},
  };
  for (const Case& c : cases) {
    const std::uint64_t chans = c.chans == 0 ? 1 : c.chans;
    std::vector<std::uint64_t> extents{c.rows, c.cols};
    if (c.chans != 0) extents.push_back(c.chans);
    harness::Random random(static_cast<std::uint32_t>(c.rows * 131 + c.w * 7 + c.chans));
    const std::vector<float> input = random.values(c.rows * c.cols * chans);
    for (const KernelSet* set : harness::sets_under_test()) {
      const vorelkan::Image expected =
          vorelkan::cubic::cubic_resize_image(copy_of(input, extents), c.h, c.w, set->cubic);
      std::unique_ptr<vorelkan::DirectRead> banded =
          vorelkan::cubic::banded_cubic_read(extents, c.h, c.w, set->cubic);
      CHECK(banded != nullptr);
      if (!banded) continue;
      banded->prepare();
      const vorelkan::Image got = banded->run(input.data());
      ++harness::compared;
      CHECK(got.extents == expected.extents);
      CHECK(got.strides == expected.strides);
      std::string what = std::string(set->name) + ", " + c.what;
      CHECK(harness::agrees(got.buffer.data(), expected.buffer.data(), c.h * c.w * chans,
                            what.c_str()));
    }
  }
}

// A plan whose windows move back and skip ahead: every row a window names
// is there, and a row is taken from the caller's memory once only, so that
// writing the caller's rows after they were copied changes nothing read.
void ring_copies_each_row_once() {
  const std::size_t span = 5;
  const std::uint64_t rows = 14;
  std::vector<float> memory(rows * span);
  for (std::size_t e = 0; e < memory.size(); ++e) memory[e] = static_cast<float>(e);
  // {8, 10} must also copy rows 6 and 7, which {6, 7} reads after it.
  const std::vector<vorelkan::cubic::RowWindow> plan = {{0, 4}, {2, 6}, {1, 3}, {8, 10}, {6, 7},
                                                        {11, 14}, {12, 13}};
  vorelkan::cubic::SourceRows feed(memory.data(), span, plan);
  CHECK(feed.capacity() == 5);  // rows 1 to 5 while {1, 3} is read
  for (const vorelkan::cubic::RowWindow& window : plan) {
    feed.cover(window);
    for (std::uint64_t r = window.lo; r < window.hi; ++r) {
      for (std::size_t e = 0; e < span; ++e) CHECK(feed.row(r)[e] == static_cast<float>(r * span + e));
    }
    // Every row copied so far is the caller's again.
    for (std::uint64_t r = 0; r < window.hi; ++r) {
      for (std::size_t e = 0; e < span; ++e) memory[r * span + e] = -1.0f;
    }
  }
  const std::string failure = harness::failure_message([&] { feed.cover({12, 14}); });
  CHECK(failure == "the bicubic sweep asked for source rows outside its plan");
}

void refusals_leave_the_copy_its_failures() {
  const KernelSet* set = harness::sets_under_test().front();
  struct Case {
    std::vector<std::uint64_t> extents;
    std::uint64_t h, w;
  };
  const Case copied[] = {
      {{8, 6, 4}, 4, 3},  // four channels fail to broadcast
      {{8, 6, 1}, 4, 3},  // one channel is spread over three
      {{8, 6, 2}, 4, 3},
      {{8}, 2, 2},        // wrong ranks
      {{4, 4, 3, 1}, 2, 2},
      {{0, 5}, 3, 2},     // nothing to read
      {{6, 4, 3}, 2, 0},  // nothing to write
      {{6, 4}, 0, 3},
  };
  for (const Case& c : copied) {
    CHECK(vorelkan::cubic::banded_cubic_read(c.extents, c.h, c.w, set->cubic) == nullptr);
  }
  // An oversized result fails first, with the entry's own message.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  for (const std::vector<std::uint64_t>& extents :
       {std::vector<std::uint64_t>{6, 4}, std::vector<std::uint64_t>{6, 4, 3}}) {
    const std::string banded = harness::failure_message(
        [&] { vorelkan::cubic::banded_cubic_read(extents, huge, huge, set->cubic); });
    const std::string entry = harness::failure_message([&] {
      vorelkan::cubic::cubic_resize_image(copy_of(std::vector<float>(extents.size() == 2 ? 24 : 72), extents),
                                          huge, huge, set->cubic);
    });
    CHECK(!banded.empty());
    CHECK(banded == entry);
  }
}

}  // namespace

int main() {
  bands_match_the_copy();
  ring_copies_each_row_once();
  refusals_leave_the_copy_its_failures();
  return harness::finish("test_cubic_banded");
}
