// Both entries give the same bits whatever floating-point environment the
// calling thread has — flush-to-zero and denormals-are-zero on, another
// rounding mode, the invalid-operation exception unmasked — and hand that
// environment back unchanged.  The inputs are full of subnormals, which
// flush-to-zero would change, and of NaNs, which an unmasked exception
// would trap on.  On x86 the x87 unit's control word and sticky flags come
// back as the caller had them too, whatever the C library left there.
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/float_environment.hpp"
#include "core/image.hpp"
#include "cubic/cubic.hpp"
#include "dpid/dpid.hpp"
#include "harness.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

using vorelkan::Image;

// The thread's control register, as the processor has it.
std::uint64_t control_register() {
#if defined(__x86_64__) || defined(__i386__)
  return _mm_getcsr();
#elif defined(__aarch64__)
  std::uint64_t value;
  __asm__ volatile("mrs %0, fpcr" : "=r"(value));
  return value;
#else
  return static_cast<std::uint64_t>(std::fegetround());
#endif
}

void set_control_register(std::uint64_t value) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(static_cast<unsigned>(value));
#elif defined(__aarch64__)
  __asm__ volatile("msr fpcr, %0" : : "r"(value));
#else
  std::fesetround(static_cast<int>(value));
#endif
}

#if defined(VORELKAN_FLOAT_ENV_X87)
// The x87 control word, and the status word's sticky flags, stack fault and
// error summary (bits 0..7).
std::uint16_t x87_control() {
  std::uint16_t word;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}
void set_x87_control(std::uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word)); }
std::uint16_t x87_flags() {
  std::uint16_t word;
  __asm__ volatile("fnstsw %0" : "=am"(word));
  return word & 0xff;
}
void clear_x87_flags() { __asm__ volatile("fnclex"); }
// Divides by zero in the x87 unit (as 32-bit glibc's powf(0, negative)
// does): raises its divide-by-zero flag, masked.
void raise_x87_divide_by_zero() {
  volatile long double zero = 0.0L;
  volatile long double quotient = 1.0L / zero;
  (void)quotient;
}
constexpr std::uint16_t kX87Default = 0x037f, kX87DivideByZero = 0x04;
constexpr std::uint16_t kX87Upward24Bit = (kX87Default & ~0x0f00) | 0x0800;  // precision 24 bits

// The guard on its own: the x87 state inside is the default whatever the
// caller had, and whatever is left there is undone on the way out.
void check_x87_guard() {
  struct Case {
    const char* name;
    std::uint16_t control;
    bool flag_raised;
  } cases[] = {{"x87 default", kX87Default, false},
               {"x87 upward, 24-bit precision", kX87Upward24Bit, false},
               {"x87 divide-by-zero raised", kX87Default, true}};
  for (const Case& c : cases) {
    set_x87_control(c.control);
    clear_x87_flags();
    if (c.flag_raised) raise_x87_divide_by_zero();
    const std::uint16_t flags_before = x87_flags();
    {
      const vorelkan::DefaultFloatEnvironment guard;
      if (x87_control() != kX87Default) {
        std::fprintf(stderr, "%s: x87 control %#x inside the guard\n", c.name, x87_control());
        ++harness::failures;
      }
      raise_x87_divide_by_zero();
      set_x87_control(0x0c7f);  // toward zero, as left behind by some library code
    }
    ++harness::compared;
    if (x87_control() != c.control || x87_flags() != flags_before) {
      std::fprintf(stderr, "%s: x87 control %#x, flags %#x after the guard (caller's %#x, %#x)\n",
                   c.name, x87_control(), x87_flags(), c.control, flags_before);
      ++harness::failures;
    }
  }
  set_x87_control(kX87Default);
  clear_x87_flags();
}
#endif

struct Environment {
  const char* name;
  std::uint64_t control;
};

// The environments a caller may leave behind.
std::vector<Environment> environments() {
#if defined(__x86_64__) || defined(__i386__)
  constexpr std::uint64_t kDefault = 0x1f80, kFtz = 1u << 15, kDaz = 1u << 6;
  constexpr std::uint64_t kTowardZero = 3u << 13, kUpward = 2u << 13, kInvalidMask = 1u << 7;
  return {{"flush-to-zero and denormals-are-zero", kDefault | kFtz | kDaz},
          {"round toward zero", kDefault | kTowardZero},
          {"round upward, flush-to-zero", kDefault | kUpward | kFtz},
          {"invalid operation unmasked", kDefault & ~kInvalidMask}};
#elif defined(__aarch64__)
  constexpr std::uint64_t kFz = 1u << 24, kTowardZero = 3u << 22, kUpward = 1u << 22;
  return {{"flush-to-zero", kFz}, {"round toward zero", kTowardZero},
          {"round upward, flush-to-zero", kUpward | kFz}};
#else
  return {{"round toward zero", FE_TOWARDZERO}, {"round upward", FE_UPWARD}};
#endif
}

struct Call {
  const char* name;
  bool cubic;
  std::vector<std::uint64_t> extents;
  std::uint64_t h, w;
  float l;
};

Image input_for(const Call& call, const std::vector<float>& values) {
  Image image;
  std::size_t count = 1;
  for (auto e : call.extents) count *= e;
  image.buffer = vorelkan::FloatBuffer::uninitialized(count);
  std::memcpy(image.buffer.data(), values.data(), count * sizeof(float));
  image.extents = call.extents;
  image.strides.assign(call.extents.size(), 1);
  for (std::size_t a = call.extents.size() - 1; a-- > 0;) {
    image.strides[a] = image.strides[a + 1] * static_cast<std::int64_t>(call.extents[a + 1]);
  }
  return image;
}

Image run(const Call& call, const std::vector<float>& values, const vorelkan::KernelSet& set) {
  if (call.cubic) return vorelkan::cubic::cubic_resize_image(input_for(call, values), call.h, call.w, set.cubic);
  return vorelkan::dpid::dpid_downscale(input_for(call, values), call.h, call.w, call.l, set.dpid);
}

}  // namespace

int main() {
  // Subnormals of both signs with a few normals and NaNs among them: most
  // sums stay subnormal, so flushing any operand or result shows.
  harness::Random random(41);
  std::vector<float> values(40 * 50 * 3);
  for (float& v : values) v = random.uniform(-1.0f, 1.0f) * 1e-38f;
  for (std::size_t k = 0; k < values.size(); k += 97) values[k] = random.value();
  const Call calls[] = {
      {"cubic grey", true, {40, 50}, 17, 23, 0.0f},
      {"cubic colour, enlarged", true, {40, 50, 3}, 61, 70, 0.0f},
      {"dpid l = 0", false, {40, 50, 3}, 13, 20, 0.0f},
      {"dpid l = 0.5", false, {40, 50, 3}, 13, 20, 0.5f},
      {"dpid l = 1.3, grey", false, {40, 50}, 11, 9, 1.3f},
  };
#if defined(VORELKAN_FLOAT_ENV_X87)
  check_x87_guard();
#endif
  const std::uint64_t initial = control_register();
  for (const vorelkan::KernelSet* set : harness::sets_under_test()) {
    for (const Call& call : calls) {
      const Image expected = run(call, values, *set);
      for (const Environment& environment : environments()) {
        set_control_register(environment.control);
#if defined(VORELKAN_FLOAT_ENV_X87)
        clear_x87_flags();  // none raised, so any the call leaves shows
#endif
        const Image got = run(call, values, *set);
        const std::uint64_t after = control_register();
        set_control_register(initial);
        ++harness::compared;
        if (after != environment.control) {
          std::fprintf(stderr, "%s, %s, %s: the caller's environment was not given back\n",
                       set->name, call.name, environment.name);
          ++harness::failures;
        }
#if defined(VORELKAN_FLOAT_ENV_X87)
        if (x87_flags() != 0) {
          std::fprintf(stderr, "%s, %s, %s: x87 flags %#x left raised\n", set->name, call.name,
                       environment.name, x87_flags());
          ++harness::failures;
        }
#endif
        char what[160];
        std::snprintf(what, sizeof what, "%s, %s, %s", set->name, call.name, environment.name);
        CHECK(got.buffer.size() == expected.buffer.size() &&
              harness::agrees(got.buffer.data(), expected.buffer.data(), expected.buffer.size(), what));
      }
    }
  }
  return harness::finish("test_float_environment");
}
