/*
 * Turns the raw arguments of a fast call into C++ values. Binding comes first: bind_arguments
 * sorts positional and keyword values into slots by parameter index, and the converters then take
 * one object each and yield a 64-bit size or a 32-bit float. A failure leaves a Python error
 * pending and throws ErrorAlreadySet, and conversion failures pass through wrap_argument_error on
 * the way so that a TypeError names its argument.
 */
#include "binding/arguments.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "binding/errors.hpp"
#include "core/float_environment.hpp"

namespace vorelkan::py {
namespace {

std::string full_name(const CallSpec& signature) { return std::string(signature.name) + "()"; }

[[noreturn]] void binding_error(const std::string& message) {
  call(PyErr_SetString, PyExc_TypeError, message.c_str());
  throw ErrorAlreadySet{};
}

// Round to nearest, ties to even, with overflow to infinity, without the
// undefined behaviour of an out-of-range double-to-float cast, and in the
// default rounding mode whatever the calling thread's is.
float double_to_float(double value) {
  // Must outlive the cast at the end of the function, which rounds under it.
  const DefaultFloatEnvironment round_to_nearest;
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 rounds to even, which is 2^128.
    const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // FLT_MAX is 2^128 - 2^104, so a magnitude above it but below 2^128 - 2^103 gives FLT_MAX, and
    // 2^128 - 2^103 itself gives infinity.
    const float magnitude = std::fabs(value) >= halfway ? INFINITY : FLT_MAX;
    return value < 0 ? -magnitude : magnitude;
  }
  // NaN and the infinities also come here, since the range test above admits finite values only.
  return static_cast<float>(value);
}

}  // namespace

// The signature may have at most kMaxParameters parameters, the size of the slot array. Optional
// parameters that were not passed stay null in the result, so the caller must test those slots
// before use.
ArgumentSlots bind_arguments(const CallSpec& signature, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ArgumentSlots slots;
  const Py_ssize_t count = signature.parameter_count;
  if (nargs > count) {
    binding_error(full_name(signature) + " takes " + std::to_string(count) +
                  " positional arguments but " + std::to_string(nargs) + " " +
                  (nargs == 1 ? "was" : "were") + " given");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots.slot[i] = args[i];

  if (kwnames != nullptr) {
    // A tuple of the interpreter's own, read within its bounds: no error.
    const Py_ssize_t keywords = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* name = PyTuple_GetItem(kwnames, k);
      if (name == nullptr) throw_pending();
      Py_ssize_t size = 0;
      const char* text = call(PyUnicode_AsUTF8AndSize, name, &size);
      Py_ssize_t match = -1;
      // A name without a UTF-8 form can match no parameter, so its error is dropped and it is
      // reported as unexpected below.
      if (text == nullptr) {
        call(PyErr_Clear);
      } else {
        // Built with its length, so a name with an embedded null character does not match a
        // parameter equal to its first part.
        const std::string keyword(text, static_cast<std::size_t>(size));
        for (Py_ssize_t p = 0; p < count && match < 0; ++p) {
          if (keyword == signature.parameters[p]) match = p;
        }
      }
      if (match < 0) {
        // Formatted by the interpreter: the name may not even encode as UTF-8.
        Ref message = Ref::steal(call(PyUnicode_FromFormat, "%s() got an unexpected keyword argument '%S'",
                                      signature.name, name));
        if (!message) throw_pending();
        call(PyErr_SetObject, PyExc_TypeError, message.get());
        throw ErrorAlreadySet{};
      }
      // Filled by a positional argument: with first parameter h, f(1, h=2) finds slot 0 taken.
      if (slots.slot[match] != nullptr) {
        binding_error(full_name(signature) + " got multiple values for argument '" +
                      signature.parameters[match] + "'");
      }
      // Keyword values follow the positional ones in args, in the order of kwnames.
      slots.slot[match] = args[nargs + k];
    }
  }

  // With at least required_count positional arguments, every required slot is already filled.
  if (nargs < signature.required_count) {
    std::vector<const char*> missing;
    for (Py_ssize_t p = 0; p < signature.required_count; ++p) {
      if (slots.slot[p] == nullptr) missing.push_back(signature.parameters[p]);
    }
    if (!missing.empty()) {
      std::string names;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
          // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
          if (missing.size() > 2) names += ",";
          names += (i + 1 == missing.size()) ? " and " : " ";
        }
        names += std::string("'") + missing[i] + "'";
      }
      binding_error(full_name(signature) + " missing " + std::to_string(missing.size()) +
                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                    ": " + names);
    }
  }
  return slots;
}

[[noreturn]] void wrap_argument_error(const char* argument) {
  TakenError error = take_error();
  // Compared by identity, so subclasses of TypeError pass unchanged too, as does the OverflowError
  // for a negative or too large int.
  if (error.type.get() != PyExc_TypeError) {
    error.restore();
    throw ErrorAlreadySet{};
  }
  std::string message;
  if (!error.value || !str_of(error.value.get(), message)) message = "<unprintable error>";
  const std::string text = std::string("argument '") + argument + "': " + message;
  Ref text_object =
      checked(call(PyUnicode_FromStringAndSize, text.data(), static_cast<Py_ssize_t>(text.size())));
  // The instance is made here, not by the raise, because the cause has to be set on it first.
  Ref wrapped = checked(call(PyObject_CallFunctionObjArgs, PyExc_TypeError, text_object.get(),
                             static_cast<PyObject*>(nullptr)));
  // Only the original's own cause carries over; the original is not chained.
  call(PyException_SetCause, wrapped.get(),
       error.value ? PyException_GetCause(error.value.get()) : nullptr);
  call(PyErr_SetObject, PyExc_TypeError, wrapped.get());
  throw ErrorAlreadySet{};
}

std::uint64_t convert_size(PyObject* object, const char* argument) {
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = call(PyLong_AsUnsignedLongLong, object);
  } else {
    Ref index = Ref::steal(call(PyNumber_Index, object));
    if (!index) wrap_argument_error(argument);
    value = call(PyLong_AsUnsignedLongLong, index.get());
  }
  // The maximum 2^64 - 1 equals the error value, so only a pending error tells failure from a
  // valid result.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    wrap_argument_error(argument);
  }
  return value;
}

float convert_exponent(PyObject* object, const char* argument) {
  const double value = call(PyFloat_AsDouble, object);
  // -1.0 is also a valid input, hence the second test.
  if (value == -1.0 && PyErr_Occurred() != nullptr) wrap_argument_error(argument);
  return double_to_float(value);
}

}  // namespace vorelkan::py
