// Argument binding and conversion for the module's functions, done here
// rather than by the interpreter's generic parsers, which word their errors
// differently.
#pragma once

#include <cstdint>

#include "binding/python.hpp"

namespace vorelkan::py {

struct CallSpec {
  const char* name;
  const char* const* parameters;
  Py_ssize_t parameter_count;
  Py_ssize_t required_count;
};

inline constexpr Py_ssize_t kMaxParameters = 4;

// One borrowed reference per parameter, in declaration order.
struct ArgumentSlots {
  PyObject* slot[kMaxParameters] = {};
};

// Binds the fast-call arguments to the parameters, or raises the binding
// TypeError and unwinds.
ArgumentSlots bind_arguments(const CallSpec& signature, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

// A conversion failed with the pending error: a TypeError (exactly) is
// re-raised naming the argument; anything else reaches Python unchanged.
[[noreturn]] void wrap_argument_error(const char* argument);

// h and w: an int (or subclass) as it is, anything else through __index__.
std::uint64_t convert_size(PyObject* object, const char* argument);

// l: through the interpreter's float conversion, then to 32 bits.
float convert_exponent(PyObject* object, const char* argument);

}  // namespace vorelkan::py
