// The bits corpus: a few hundred seeded cases over both functions, run with
// every kernel set this processor has, each output reduced to the SHA-256
// of its shape and float bits and compared with tests/bits_corpus.sha256.
// Every build on every machine must reproduce that file, so a change in any
// output bit, from a kernel, a compiler, its flags or a processor, shows up
// as a named case.  Only the hashes are committed; the inputs are made here
// from integer seeds, with no library random distribution and no libm call,
// so that they are the same on every platform.
//
//   test_bits_corpus                 compare with the committed file
//   test_bits_corpus PATH            compare with PATH
//   test_bits_corpus --write PATH    write PATH from this build
//
// Every bicubic case on a row-major input also runs band by band from the
// caller's memory (as on a free-threaded interpreter), where that path
// takes it, and must give the same hash.
//
// NaNs are hashed as 0x7fc00000: which sign and payload a NaN made by
// arithmetic carries is the processor's choice (x86 makes 0xffc00000,
// aarch64 0x7fc00000), and the results promise only that it is a NaN.
// A call that fails is hashed by its message, so a change in what fails,
// or how, is caught as well.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/direct_read.hpp"
#include "core/failure.hpp"
#include "core/image.hpp"
#include "cubic/banded.hpp"
#include "cubic/cubic.hpp"
#include "dpid/dpid.hpp"
#include "harness.hpp"
#include "sha256.hpp"
#include "kernel_sets/kernel_set.hpp"

#ifndef VORELKAN_BITS_CORPUS_FILE
#define VORELKAN_BITS_CORPUS_FILE "tests/bits_corpus.sha256"
#endif

namespace {

enum class Function { cubic, dpid };

// ---------------------------------------------------------------------------
// Library adapter: the only code in this program that calls the library's
// resampling entry points or picks its kernel sets.

struct KernelChoice {
  std::string name;
  const vorelkan::KernelSet* set;
};

// Every kernel set that this processor runs (or the one that
// VORELKAN_KERNEL_SET names).
std::vector<KernelChoice> kernel_sets_here() {
  std::vector<KernelChoice> sets;
  for (const vorelkan::KernelSet* set : harness::sets_under_test()) sets.push_back({set->name, set});
  return sets;
}

// One call through the entry, consuming `input`; throws vorelkan::Failure
// where the library refuses.
vorelkan::Image resize_with(Function fn, vorelkan::Image input, std::uint64_t h, std::uint64_t w,
                            float l, const KernelChoice& choice) {
  if (fn == Function::cubic) return vorelkan::cubic::cubic_resize_image(std::move(input), h, w, choice.set->cubic);
  return vorelkan::dpid::dpid_downscale(std::move(input), h, w, l, choice.set->dpid);
}

// The bicubic resize of row-major `input` band by band from its memory, or
// nothing where that path leaves the call to the entry; throws
// vorelkan::Failure where the library refuses.
std::optional<vorelkan::Image> banded_with(Function fn, const vorelkan::Image& input,
                                           std::uint64_t h, std::uint64_t w,
                                           const KernelChoice& choice) {
  if (fn != Function::cubic) return std::nullopt;
  std::unique_ptr<vorelkan::DirectRead> banded =
      vorelkan::cubic::banded_cubic_read(input.extents, h, w, choice.set->cubic);
  if (!banded) return std::nullopt;
  banded->prepare();
  return banded->run(input.buffer.data() + input.origin);
}

// End of the adapter.
// ---------------------------------------------------------------------------

std::uint32_t bits_of(float value) {
  std::uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}
float from_bits(std::uint32_t b) {
  float value;
  std::memcpy(&value, &b, sizeof value);
  return value;
}

// splitmix64: the same sequence everywhere.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // 24 random bits as a float in [0, 1): exact, so no rounding choice.
  float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
};

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// What the pixels hold.  `special` sprinkles -0 and subnormals into noise,
// with NaNs of both signs and a signalling one, infinities and the largest
// float in a few places; `blocks` is piecewise constant, so that many
// footprints are flat (where a negative exponent meets 0 ** l); `signed_`
// spans negatives and magnitudes up to about a thousand.
enum class Content { noise, special, blocks, signed_ };
const char* content_name(Content c) {
  switch (c) {
    case Content::noise: return "noise";
    case Content::special: return "special";
    case Content::blocks: return "blocks";
    case Content::signed_: return "signed";
  }
  return "?";
}

// How the input's elements sit in its buffer.  The logical image is the
// same in every layout.  `own_pages` is row-major in a mapping of its own,
// which lets a small bicubic result be written over its input.
enum class Layout { row_major, transposed, reversed, planar, own_pages };
const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::row_major: return "row-major";
    case Layout::transposed: return "transposed";
    case Layout::reversed: return "reversed";
    case Layout::planar: return "planar";
    case Layout::own_pages: return "own-pages";
  }
  return "?";
}

struct Case {
  std::string name;  // the key in the hash file
  Function fn;
  std::vector<std::uint64_t> shape;
  std::uint64_t h, w;
  float l;
  Content content;
  Layout layout;
  std::uint64_t seed;  // from the name less its layout, so layouts share pixels
  bool fails;          // expected to be refused: its diagnostic is kept off stderr
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text;
  for (std::size_t a = 0; a < shape.size(); ++a) text += (a ? "x" : "") + std::to_string(shape[a]);
  return text;
}

std::uint64_t element_count(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint64_t e : shape) n *= e;
  return n;
}

// The logical pixels, row-major.
std::vector<float> make_pixels(const Case& c) {
  // Specials that leave most sums finite, sprinkled densely...
  static const std::uint32_t mild[] = {0x80000000, 0x00000001, 0x007fffff, 0x80400000,
                                       0x00800000, 0x00000000};
  // ...and those that make a NaN or an infinity of every sum they enter,
  // in a few places of all but the smallest images, so that most outputs
  // are not all NaN.
  static const std::uint32_t harsh[] = {0x7fc00000, 0xffc00000, 0x7f800001, 0x7f800000,
                                        0xff800000, 0x7f7fffff};
  SplitMix rng{c.seed};
  const std::uint64_t count = element_count(c.shape);
  const std::uint64_t cols = c.shape.size() >= 2 ? c.shape[1] : 1;
  std::uint64_t inner = 1;  // elements per pixel
  for (std::size_t a = 2; a < c.shape.size(); ++a) inner *= c.shape[a];
  std::vector<float> tile_values(64);
  for (float& v : tile_values) v = static_cast<float>(rng.next() >> 56) * 0x1p-8f;
  std::vector<float> pixels(count);
  for (std::uint64_t e = 0; e < count; ++e) {
    float v = rng.unit();
    switch (c.content) {
      case Content::noise: break;
      case Content::special:
        if (rng.next() % 8 == 0) v = from_bits(mild[rng.next() % (sizeof mild / sizeof mild[0])]);
        break;
      case Content::blocks: {
        // Tiles of 6x5 pixels, one value per tile and channel.
        const std::uint64_t pixel = e / inner, k = e % inner;
        const std::uint64_t tile = (pixel / cols / 6) * 7 + (pixel % cols) / 5 + 13 * k;
        v = tile_values[tile % tile_values.size()];
        break;
      }
      case Content::signed_:
        v = static_cast<float>(static_cast<std::int64_t>(rng.next() >> 40) - (std::int64_t{1} << 23)) *
            0x1p-13f;
        break;
    }
    pixels[e] = v;
  }
  if (c.content == Content::special) {
    const std::uint64_t placed = count / 48 < 6 ? count / 48 : 6;
    const std::uint64_t first = rng.next();
    for (std::uint64_t k = 0; k < placed; ++k) {
      pixels[rng.next() % count] = from_bits(harsh[(first + k) % (sizeof harsh / sizeof harsh[0])]);
    }
  }
  return pixels;
}

// A fresh image of the case's input in its layout (the entries consume it).
vorelkan::Image make_image(const Case& c, const std::vector<float>& pixels) {
  const std::vector<std::uint64_t>& shape = c.shape;
  const std::size_t rank = shape.size();
  const std::uint64_t count = element_count(shape);
  vorelkan::Image image;
  image.buffer = c.layout == Layout::own_pages ? vorelkan::FloatBuffer::own_pages(count)
                                               : vorelkan::FloatBuffer::uninitialized(count);
  image.extents = shape;
  image.strides.assign(rank, 0);
  // Row-major strides (all zero for an empty image, as the library makes them).
  std::int64_t step = 1;
  for (std::size_t a = rank; a-- > 0;) {
    image.strides[a] = step;
    step *= static_cast<std::int64_t>(shape[a]);
  }
  if (count == 0) {
    image.strides.assign(rank, 0);
    return image;
  }
  // The failure cases of other ranks are row-major: only 2-D and 3-D shapes
  // take the other layouts.
  const auto rows = static_cast<std::int64_t>(shape[0]);
  const auto cols = rank >= 2 ? static_cast<std::int64_t>(shape[1]) : 1;
  const std::int64_t chans = rank == 3 ? static_cast<std::int64_t>(shape[2]) : 1;
  switch (c.layout) {
    case Layout::row_major:
    case Layout::own_pages:
      break;
    case Layout::transposed:  // stored as (cols, rows[, chans])
      image.strides[0] = chans;
      image.strides[1] = rows * chans;
      break;
    case Layout::reversed:  // last row and last column first
      image.strides[0] = -cols * chans;
      image.strides[1] = -chans;
      image.origin = (rows - 1) * cols * chans + (cols - 1) * chans;
      break;
    case Layout::planar:  // stored as (chans, rows, cols)
      image.strides[0] = cols;
      image.strides[1] = 1;
      image.strides[2] = rows * cols;
      break;
  }
  // Logical element e goes where the strides put it.
  std::vector<std::uint64_t> index(rank, 0);
  for (std::uint64_t e = 0; e < count; ++e) {
    std::int64_t pos = image.origin;
    for (std::size_t a = 0; a < rank; ++a) pos += static_cast<std::int64_t>(index[a]) * image.strides[a];
    image.buffer.data()[pos] = pixels[e];
    for (std::size_t a = rank; a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  }
  return image;
}

// The hash of a result: rank, extents, then every element in row-major
// order as 32 little-endian bits, NaNs as one pattern.
std::string hash_image(const vorelkan::Image& image) {
  Sha256 sha;
  sha.update("image", 5);
  sha.update_u64(image.rank());
  std::uint64_t count = 1;
  for (std::uint64_t e : image.extents) {
    sha.update_u64(e);
    count *= e;
  }
  std::vector<std::uint64_t> index(image.rank(), 0);
  for (std::uint64_t e = 0; e < count; ++e) {
    std::int64_t pos = image.origin;
    for (std::size_t a = 0; a < image.rank(); ++a) {
      pos += static_cast<std::int64_t>(index[a]) * image.strides[a];
    }
    std::uint32_t b = bits_of(image.buffer.data()[pos]);
    if ((b & 0x7fffffffu) > 0x7f800000u) b = 0x7fc00000u;
    sha.update_u32(b);
    for (std::size_t a = image.rank(); a-- > 0;) {
      if (++index[a] < image.extents[a]) break;
      index[a] = 0;
    }
  }
  return sha.hex();
}

std::string hash_failure(const std::string& message) {
  Sha256 sha;
  sha.update("failure", 7);
  sha.update(message.data(), message.size());
  return sha.hex();
}

// Keeps the library's failure diagnostics off stderr for expected refusals.
class QuietStderr {
 public:
  explicit QuietStderr(bool active) {
    if (!active) return;
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

struct Outcome {
  std::string hash;
  std::string failure;  // the message, when the call failed
};

// The outcome of call(), which gives an image or nothing (an empty hash).
template <typename Call>
Outcome outcome_of(bool quiet_failure, Call&& call) {
  QuietStderr quiet(quiet_failure);
  try {
    const std::optional<vorelkan::Image> result = call();
    return {result ? hash_image(*result) : "", ""};
  } catch (const vorelkan::Failure& failure) {
    return {hash_failure(failure.message()), failure.message()};
  }
}

Outcome run_case(const Case& c, const std::vector<float>& pixels, const KernelChoice& set) {
  return outcome_of(c.fails, [&] {
    return std::optional<vorelkan::Image>(resize_with(c.fn, make_image(c, pixels), c.h, c.w, c.l, set));
  });
}

// The case band by band, where its input is row-major and that path takes it.
std::optional<Outcome> run_banded(const Case& c, const std::vector<float>& pixels,
                                  const KernelChoice& set) {
  if (c.layout != Layout::row_major && c.layout != Layout::own_pages) return std::nullopt;
  const vorelkan::Image input = make_image(c, pixels);
  Outcome outcome = outcome_of(c.fails, [&] { return banded_with(c.fn, input, c.h, c.w, set); });
  if (outcome.hash.empty()) return std::nullopt;
  return outcome;
}

// ---------------------------------------------------------------------------
// The corpus.

struct Resize {
  std::uint64_t rows, cols, h, w;
};

struct Exponent {
  const char* label;
  float value;
};

class CorpusBuilder {
 public:
  void add(Function fn, std::vector<std::uint64_t> shape, std::uint64_t h, std::uint64_t w,
           const Exponent* l, Content content, Layout layout, bool fails = false) {
    Case c;
    std::string key = fn == Function::cubic ? "cubic" : std::string("dpid/l=") + l->label;
    key += "/" + shape_text(shape) + "-" + std::to_string(h) + "x" + std::to_string(w) + "/" +
           content_name(content);
    c.name = key + "/" + layout_name(layout);
    c.fn = fn;
    c.shape = std::move(shape);
    c.h = h;
    c.w = w;
    c.l = l ? l->value : 0.0f;
    c.content = content;
    c.layout = layout;
    c.seed = fnv1a(key);
    c.fails = fails;
    if (!names_.insert(c.name).second) {
      std::fprintf(stderr, "corpus error: two cases named %s\n", c.name.c_str());
      std::exit(2);
    }
    cases.push_back(std::move(c));
  }
  std::vector<Case> cases;

 private:
  std::set<std::string> names_;
};

// Input shapes: 2-D, and 3-D with the given channel count.
std::vector<std::uint64_t> shaped(const Resize& r, std::uint64_t chans) {
  if (chans == 0) return {r.rows, r.cols};
  return {r.rows, r.cols, chans};
}

std::vector<Case> build_corpus() {
  CorpusBuilder corpus;
  const Content rotation[] = {Content::noise, Content::blocks, Content::signed_, Content::special};
  const Layout other_layouts[] = {Layout::transposed, Layout::reversed, Layout::planar,
                                  Layout::own_pages};

  // Bicubic: down, up and mixed scales, odd factors, 1-pixel inputs and
  // outputs, unchanged sizes, and sizes wide enough for every register
  // block and strip of the widest kernels.  Grey (2-D), one channel spread
  // over three, and colour.
  const Resize cubic_sizes[] = {
      {37, 29, 11, 7},   {100, 100, 33, 33}, {7, 5, 3, 2},     {7, 3, 3, 1},    {16, 16, 32, 24},
      {5, 9, 17, 4},     {1, 1, 4, 3},       {1, 10, 1, 4},    {10, 1, 3, 1},   {9, 9, 1, 1},
      {13, 7, 13, 7},    {300, 200, 150, 100}, {256, 192, 64, 48}, {240, 180, 80, 60},
      {33, 65, 65, 17},  {2, 3, 40, 1},      {64, 48, 17, 129}, {20, 300, 5, 299}, {1, 1, 1, 1},
      {45, 700, 9, 233}};
  const std::uint64_t cubic_chans[] = {0, 1, 3};
  std::size_t turn = 0;
  for (const Resize& r : cubic_sizes) {
    for (std::uint64_t chans : cubic_chans) {
      corpus.add(Function::cubic, shaped(r, chans), r.h, r.w, nullptr, Content::special,
                 Layout::row_major);
      corpus.add(Function::cubic, shaped(r, chans), r.h, r.w, nullptr, rotation[turn++ % 3],
                 Layout::row_major);
    }
  }
  // The same pixels in other layouts: each hashes as its row-major case
  // does, a strided read giving the same bits as a dense one.
  const Resize cubic_layout_sizes[] = {{37, 29, 11, 7}, {300, 200, 150, 100}, {16, 16, 32, 24},
                                       {7, 5, 3, 2}};
  for (const Resize& r : cubic_layout_sizes) {
    for (std::uint64_t chans : cubic_chans) {
      for (Layout layout : other_layouts) {
        if (layout == Layout::planar && chans == 0) continue;
        corpus.add(Function::cubic, shaped(r, chans), r.h, r.w, nullptr, Content::special, layout);
      }
    }
  }
  // Empty results, and refusals: a channel count other than 1 or 3, an
  // empty axis to be enlarged, and ranks other than 2 or 3.
  corpus.add(Function::cubic, {0, 5}, 0, 2, nullptr, Content::noise, Layout::row_major);
  corpus.add(Function::cubic, {6, 4}, 0, 3, nullptr, Content::noise, Layout::row_major);
  corpus.add(Function::cubic, {6, 4, 3}, 2, 0, nullptr, Content::noise, Layout::row_major);
  corpus.add(Function::cubic, {8, 6, 2}, 4, 3, nullptr, Content::noise, Layout::row_major, true);
  corpus.add(Function::cubic, {8, 6, 4}, 4, 3, nullptr, Content::noise, Layout::row_major, true);
  corpus.add(Function::cubic, {0, 5}, 3, 2, nullptr, Content::noise, Layout::row_major, true);
  corpus.add(Function::cubic, {5, 0, 3}, 3, 2, nullptr, Content::noise, Layout::row_major, true);
  corpus.add(Function::cubic, {4, 4, 3, 1}, 2, 2, nullptr, Content::noise, Layout::row_major, true);
  corpus.add(Function::cubic, {8}, 2, 2, nullptr, Content::noise, Layout::row_major, true);

  // Downscaler: every class of exponent (by area, closed forms, powf, and
  // the odd ones), each over grey, colour and colour with a fourth channel
  // that takes no part.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Exponent exponents[] = {
      {"0", 0.0f},     {"-0", -0.0f},  {"1", 1.0f},     {"0.5", 0.5f},   {"2", 2.0f},
      {"-1", -1.0f},   {"0.25", 0.25f}, {"1.5", 1.5f},  {"-0.5", -0.5f}, {"0.3", 0.3f},
      {"1.7", 1.7f},   {"3", 3.0f},    {"-2.5", -2.5f}, {"nan", nan},    {"40", 40.0f},
      {"inf", inf}};
  // Small and 1-pixel shapes, each with special pixels.
  const Resize dpid_small[] = {{7, 5, 3, 2}, {7, 3, 3, 1}, {9, 9, 1, 1},  {1, 1, 1, 1},
                               {1, 1, 3, 2}, {1, 40, 1, 7}, {40, 1, 3, 1}, {24, 24, 8, 8},
                               {31, 33, 16, 5}, {3, 20, 6, 41}};
  // Odd and whole factors (2, 3, 4 reach the halving layouts), enlarging
  // (where a footprint row starts and ends inside one cell), unchanged and
  // near-unchanged sizes.
  const Resize dpid_mid[] = {{37, 29, 11, 7}, {100, 100, 33, 33}, {64, 64, 32, 32},
                             {48, 36, 16, 12}, {64, 40, 16, 10}, {13, 7, 13, 7},
                             {5, 6, 9, 11},   {33, 47, 32, 46},   {17, 80, 6, 80},
                             {6, 70, 3, 35},  {9, 49, 4, 17},    {20, 31, 33, 47}};
  // Every lane position of the widest column groups, rows of several
  // batches of powers, footprints larger than one batch, and enlarging.
  const Resize dpid_large[] = {{300, 200, 150, 100}, {256, 192, 64, 48}, {240, 180, 80, 60},
                               {250, 260, 24, 77},   {70, 300, 35, 100}, {128, 130, 64, 65},
                               {4, 3000, 2, 1500},   {80, 90, 1, 2},     {50, 70, 77, 101}};
  const std::uint64_t dpid_chans[] = {0, 3, 4};
  const std::size_t n_small = sizeof dpid_small / sizeof dpid_small[0];
  const std::size_t n_mid = sizeof dpid_mid / sizeof dpid_mid[0];
  const std::size_t n_large = sizeof dpid_large / sizeof dpid_large[0];
  turn = 0;
  for (const Exponent& l : exponents) {
    for (std::uint64_t chans : dpid_chans) {
      const Resize& small = dpid_small[turn % n_small];
      const Resize& mid = dpid_mid[turn % n_mid];
      const Resize& large = dpid_large[turn % n_large];
      corpus.add(Function::dpid, shaped(small, chans), small.h, small.w, &l, Content::special,
                 Layout::row_major);
      corpus.add(Function::dpid, shaped(mid, chans), mid.h, mid.w, &l, rotation[turn % 4],
                 Layout::row_major);
      corpus.add(Function::dpid, shaped(large, chans), large.h, large.w, &l,
                 rotation[(turn + 1) % 4], Layout::row_major);
      ++turn;
    }
  }
  // The rotation above pairs each large shape with one channel count only
  // (their counts share a factor of 3): the other two meet it here, so that
  // grey images too reach footprints larger than one batch of powers.  The
  // exponents step over every class but l = 0.
  std::size_t extra = 0;
  for (std::size_t i = 0; i < n_large; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (c == i % 3) continue;  // met above
      const Resize& large = dpid_large[i];
      const Exponent& l = exponents[2 + (extra * 5) % 14];
      corpus.add(Function::dpid, shaped(large, dpid_chans[c]), large.h, large.w, &l,
                 rotation[extra % 4], Layout::row_major);
      ++extra;
    }
  }
  // Rows with too many cells to keep between the two passes.
  for (const Exponent* l : {&exponents[3], &exponents[10]}) {
    corpus.add(Function::dpid, {62, 3000, 3}, 2, 1500, l, Content::noise, Layout::row_major);
  }
  // Other layouts, including a channel stride other than 1.
  const Resize dpid_layout_sizes[] = {{37, 29, 11, 7}, {100, 100, 33, 33}};
  for (const Exponent* l : {&exponents[0], &exponents[3], &exponents[10]}) {
    for (const Resize& r : dpid_layout_sizes) {
      for (std::uint64_t chans : dpid_chans) {
        for (Layout layout : other_layouts) {
          if (layout == Layout::own_pages || (layout == Layout::planar && chans == 0)) continue;
          corpus.add(Function::dpid, shaped(r, chans), r.h, r.w, l, Content::special, layout);
        }
      }
    }
  }
  // Empty results, and refusals of fewer than three channels.
  corpus.add(Function::dpid, {8, 6, 1}, 0, 3, &exponents[3], Content::noise, Layout::row_major);
  corpus.add(Function::dpid, {8, 6}, 4, 0, &exponents[0], Content::noise, Layout::row_major);
  corpus.add(Function::dpid, {8, 6, 1}, 4, 3, &exponents[3], Content::noise, Layout::row_major, true);
  corpus.add(Function::dpid, {8, 6, 2}, 4, 3, &exponents[0], Content::noise, Layout::row_major, true);
  return corpus.cases;
}

// ---------------------------------------------------------------------------

bool sha256_self_test() {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  bool ok = true;
  for (const Vector& v : vectors) {
    Sha256 sha;
    sha.update(v.message.data(), v.message.size());
    const std::string got = sha.hex();
    if (got != v.digest) {
      std::fprintf(stderr, "SHA-256 of \"%s\" is %s, expected %s\n", v.message.c_str(), got.c_str(),
                   v.digest);
      ok = false;
    }
  }
  // A million 'a's in uneven pieces: blocks filled across several updates.
  Sha256 sha;
  const std::string piece(997, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    const std::size_t take = left < piece.size() ? left : piece.size();
    sha.update(piece.data(), take);
    left -= take;
  }
  const std::string got = sha.hex();
  if (got != "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") {
    std::fprintf(stderr, "SHA-256 of a million 'a's is %s\n", got.c_str());
    ok = false;
  }
  return ok;
}

// name -> hash, in file order; '#' lines are comments.
bool read_hash_file(const std::string& path, std::vector<std::pair<std::string, std::string>>& lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    lines.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!sha256_self_test()) return 1;

  bool write = false;
  std::string path = VORELKAN_BITS_CORPUS_FILE;
  if (argc == 3 && std::string(argv[1]) == "--write") {
    write = true;
    path = argv[2];
  } else if (argc == 2 && argv[1][0] != '-') {
    path = argv[1];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [PATH | --write PATH]\n", argv[0]);
    return 2;
  }

  const std::vector<Case> cases = build_corpus();
  const std::vector<KernelChoice> sets = kernel_sets_here();

  // outcomes[case][set], and banded[case][set] where the banded path ran
  std::vector<std::vector<Outcome>> outcomes(cases.size());
  std::vector<std::vector<std::optional<Outcome>>> banded(cases.size());
  std::size_t banded_runs = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<float> pixels = make_pixels(cases[i]);
    for (const KernelChoice& set : sets) {
      outcomes[i].push_back(run_case(cases[i], pixels, set));
      banded[i].push_back(run_banded(cases[i], pixels, set));
      if (banded[i].back()) ++banded_runs;
    }
  }

  std::string set_names;
  for (const KernelChoice& set : sets) set_names += (set_names.empty() ? "" : " ") + set.name;

  if (write) {
    // A file is written only from kernel sets that agree with each other.
    int disagreeing = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      for (std::size_t s = 0; s < sets.size(); ++s) {
        if (banded[i][s] && banded[i][s]->hash != outcomes[i][0].hash) {
          if (++disagreeing <= 10) {
            std::fprintf(stderr, "the banded path disagrees: %s [%s]\n", cases[i].name.c_str(),
                         sets[s].name.c_str());
          }
        }
        if (s == 0) continue;
        if (outcomes[i][s].hash != outcomes[i][0].hash) {
          if (++disagreeing <= 10) {
            std::fprintf(stderr, "kernel sets disagree: %s [%s] differs from [%s]\n",
                         cases[i].name.c_str(), sets[s].name.c_str(), sets[0].name.c_str());
          }
        }
      }
    }
    if (disagreeing > 0) {
      std::fprintf(stderr, "%d disagreements between kernel sets; %s not written\n", disagreeing,
                   path.c_str());
      return 1;
    }
    std::ofstream out(path);
    out << "# SHA-256 of the shape and float bits (NaNs as 0x7fc00000) of each output of the\n"
           "# bits corpus, made by tests/native/test_bits_corpus.cpp; a failing call is hashed\n"
           "# by its message.  Every build must reproduce these.  Regenerate only for an\n"
           "# intended change of results: test_bits_corpus --write tests/bits_corpus.sha256\n";
    for (std::size_t i = 0; i < cases.size(); ++i) out << cases[i].name << ' ' << outcomes[i][0].hash << '\n';
    if (!out) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
    std::printf("bits corpus: %zu cases x %zu kernel sets (%s) written to %s\n", cases.size(),
                sets.size(), set_names.c_str(), path.c_str());
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> lines;
  if (!read_hash_file(path, lines)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::map<std::string, std::string> expected;
  for (const auto& line : lines) expected[line.first] = line.second;

  int mismatches = 0;
  auto report = [&](const std::string& text) {
    if (++mismatches <= 12) std::fprintf(stderr, "mismatch: %s\n", text.c_str());
  };
  std::set<std::string> seen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    seen.insert(c.name);
    const auto found = expected.find(c.name);
    if (found == expected.end()) {
      report(c.name + ": not in " + path);
      continue;
    }
    auto check = [&](const Outcome& got, const std::string& where) {
      if (got.hash == found->second) return;
      std::string text = c.name + " [" + where + "]: " + got.hash + ", file has " + found->second;
      if (!got.failure.empty()) text += " (failed: " + got.failure + ")";
      report(text);
    };
    for (std::size_t s = 0; s < sets.size(); ++s) {
      check(outcomes[i][s], sets[s].name);
      if (banded[i][s]) check(*banded[i][s], sets[s].name + ", in bands");
    }
  }
  for (const auto& line : lines) {
    if (seen.count(line.first) == 0) report(line.first + ": in the file but no longer a case");
  }
  std::printf("bits corpus: %zu cases x %zu kernel sets (%s), and %zu runs in bands, %d mismatches "
              "against %s\n",
              cases.size(), sets.size(), set_names.c_str(), banded_runs, mismatches, path.c_str());
  return mismatches == 0 ? 0 : 1;
}
