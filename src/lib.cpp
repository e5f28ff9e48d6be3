// The module as Python sees it: its definition and exec step, the two
// functions with their own argument binding (the interpreter's generic
// parsers word their errors differently), argument conversion, the
// InternalFailure exception, and the single boundary where C++ failures
// become Python errors.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cfloat>
#include <new>
#include <string>

#include "dpid.hpp"
#include "failure.hpp"
#include "matlab_cubic_core.hpp"
#include "numpy_bridge.hpp"
#include "python_ref.hpp"

namespace vorelkan {
namespace {

using py::Ref;

// ---------------------------------------------------------------------------
// InternalFailure

constexpr const char* kInternalFailureDoc =
    "\nRaised when vorelkan's native code fails.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up the stack and makes the\n"
    "interpreter exit instead of being swallowed by `except Exception:`.\n";

// Made with the interpreter lock held and without releasing it, so no other
// thread can observe it half-made.
PyObject* g_internal_failure = nullptr;

// Raises the failure's message as InternalFailure.
void raise_internal_failure(const std::string& message) {
  PyObject* type = nullptr;
  try {
    type = py::internal_failure_type();
  } catch (const py::ErrorAlreadySet&) {
    return;  // the interpreter's own error from making the class stands
  }
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

// Every way out of an entry point passes here: a Python error already set
// stays; our failures become InternalFailure, exhaustion MemoryError.
template <typename Result, typename Body>
Result at_boundary(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const py::ErrorAlreadySet&) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const Failure& failure) {
    raise_internal_failure(failure.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_internal_failure(error.what());
  } catch (...) {
    raise_internal_failure("an unknown C++ exception reached the module boundary");
  }
  return failed;
}

// ---------------------------------------------------------------------------
// Argument binding

struct CallSpec {
  const char* name;
  const char* const* parameters;
  Py_ssize_t parameter_count;
  Py_ssize_t required_count;
};

constexpr Py_ssize_t kMaxParameters = 4;

struct ArgumentSlots {
  PyObject* slot[kMaxParameters] = {};
};

std::string full_name(const CallSpec& signature) { return std::string(signature.name) + "()"; }

[[noreturn]] void binding_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::ErrorAlreadySet{};
}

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
    const Py_ssize_t keywords = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* name = PyTuple_GetItem(kwnames, k);
      if (name == nullptr) py::throw_pending();
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &size);
      Py_ssize_t match = -1;
      if (text == nullptr) {
        PyErr_Clear();
      } else {
        const std::string keyword(text, static_cast<std::size_t>(size));
        for (Py_ssize_t p = 0; p < count && match < 0; ++p) {
          if (keyword == signature.parameters[p]) match = p;
        }
      }
      if (match < 0) {
        // Formatted by the interpreter: the name may not even encode as UTF-8.
        PyObject* message = PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'",
                                                 signature.name, name);
        if (message == nullptr) py::throw_pending();
        PyErr_SetObject(PyExc_TypeError, message);
        Py_DECREF(message);
        throw py::ErrorAlreadySet{};
      }
      if (slots.slot[match] != nullptr) {
        binding_error(full_name(signature) + " got multiple values for argument '" +
                      signature.parameters[match] + "'");
      }
      slots.slot[match] = args[nargs + k];
    }
  }

  if (nargs < signature.required_count) {
    std::vector<const char*> missing;
    for (Py_ssize_t p = 0; p < signature.required_count; ++p) {
      if (slots.slot[p] == nullptr) missing.push_back(signature.parameters[p]);
    }
    if (!missing.empty()) {
      std::string names;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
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

// ---------------------------------------------------------------------------
// Argument conversion

// A conversion failed with the pending error: a TypeError (exactly) is
// re-raised naming the argument; anything else reaches Python unchanged.
[[noreturn]] void wrap_argument_error(const char* argument) {
  py::TakenError error = py::take_error();
  if (error.type.get() != PyExc_TypeError) {
    error.restore();
    throw py::ErrorAlreadySet{};
  }
  std::string message;
  if (!error.value || !py::str_of(error.value.get(), message)) message = "<unprintable error>";
  const std::string text = std::string("argument '") + argument + "': " + message;
  Ref text_object = py::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  Ref wrapped = py::checked(PyObject_CallFunctionObjArgs(PyExc_TypeError, text_object.get(), nullptr));
  // Only the original's own cause carries over; the original is not chained.
  PyException_SetCause(wrapped.get(), error.value ? PyException_GetCause(error.value.get()) : nullptr);
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
  throw py::ErrorAlreadySet{};
}

std::uint64_t convert_size(PyObject* object, const char* argument) {
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) wrap_argument_error(argument);
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    wrap_argument_error(argument);
  }
  return value;
}

// Round to nearest, ties to even, with overflow to infinity, without the
// undefined behaviour of an out-of-range double-to-float cast.
float double_to_float(double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 rounds to even, which is 2^128.
    const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    const float magnitude = std::fabs(value) >= halfway ? INFINITY : FLT_MAX;
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

float convert_exponent(PyObject* object, const char* argument) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) wrap_argument_error(argument);
  return double_to_float(value);
}

// ---------------------------------------------------------------------------
// The two functions

const char* const kDpidParameters[] = {"input", "h", "w", "l"};
const char* const kCubicParameters[] = {"input", "h", "w"};
const CallSpec kDpidSpec{"dpid_resize", kDpidParameters, 4, 4};
const CallSpec kCubicSpec{"cubic_resize", kCubicParameters, 3, 3};

// Below this many elements a copy is cheap enough to make in one go.
constexpr std::size_t kPrefaultElements = std::size_t{1} << 18;

// Intake, conversions, copy, computation without the interpreter lock, and
// the result hand-over.  `compute` runs on the owned copy and must not touch
// Python objects.
template <typename Convert, typename Compute>
PyObject* run_call(const CallSpec& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Convert&& convert_rest, Compute&& compute) {
  const ArgumentSlots slots = bind_arguments(signature, args, nargs, kwnames);
  std::optional<numpy::InputHold> hold = numpy::extract_input_array(slots.slot[0]);
  if (!hold) {
    // A wrong input is an argument error like any other, named the same way.
    const std::string message = py::cast_failure_message(
        slots.slot[0], reinterpret_cast<PyObject*>(numpy::numpy_array_api().array_type));
    PyErr_SetString(PyExc_TypeError, message.c_str());
    wrap_argument_error("input");
  }
  const std::uint64_t h = convert_size(slots.slot[1], "h");
  const std::uint64_t w = convert_size(slots.slot[2], "w");
  const auto rest = convert_rest(slots);

  // Fresh memory costs a page fault per page on first touch, as much as the
  // copy itself for a large image.  Take that cost with the lock released so
  // that calls on other threads are not held up; the view is read afterwards,
  // so an array changed meanwhile is still copied as it then is.
  FloatBuffer storage;
  const std::size_t count = numpy::input_element_count(*hold);
  if (count >= kPrefaultElements) {
    py::ReleasedGil released;
    storage = FloatBuffer::prefaulted(count);
  }
  Image input = numpy::copy_to_image(numpy::view_input_array(*hold), std::move(storage));
  Image result;
  {
    py::ReleasedGil released;
    result = compute(std::move(input), h, w, rest);
  }
  Ref array = numpy::image_to_numpy(std::move(result));
  numpy::release_input_array(std::move(*hold));
  return array.release();
}

PyObject* dpid_resize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        return run_call(
            kDpidSpec, args, nargs, kwnames,
            [](const ArgumentSlots& slots) { return convert_exponent(slots.slot[3], "l"); },
            [](Image image, std::uint64_t h, std::uint64_t w, float l) {
              return dpid_downscale(std::move(image), h, w, l);
            });
      });
}

PyObject* cubic_resize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        return run_call(
            kCubicSpec, args, nargs, kwnames, [](const ArgumentSlots&) { return 0; },
            [](Image image, std::uint64_t h, std::uint64_t w, int) {
              return cubic_resize_image(std::move(image), h, w);
            });
      });
}

// The records must outlive every function object made from them.
PyMethodDef g_methods[] = {
    {"dpid_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dpid_resize)),
     METH_FASTCALL | METH_KEYWORDS, "dpid_resize(input, h, w, l)\n--\n\n"},
    {"cubic_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cubic_resize)),
     METH_FASTCALL | METH_KEYWORDS, "cubic_resize(input, h, w)\n--\n\n"},
};

// ---------------------------------------------------------------------------
// Module definition and exec step

Ref exported_names(PyObject* module) {
  Ref names = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!names) {
    py::TakenError error = py::take_error();
    if (!error.is(PyExc_AttributeError)) {
      error.restore();
      throw py::ErrorAlreadySet{};
    }
    names = py::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", names.get()) != 0) py::throw_pending();
  }
  if (!PyList_Check(names.get())) {
    py::throw_cast_failure(names.get(), reinterpret_cast<PyObject*>(&PyList_Type));
  }
  return names;
}

void add_function(PyObject* module, PyMethodDef* definition) {
  Ref module_name = py::checked(PyModule_GetNameObject(module));
  Ref function = py::checked(PyCMethod_New(definition, module, module_name.get(), nullptr));
  module_name = Ref();
  Ref name = py::checked(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) {
    py::throw_cast_failure(name.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  }
  Ref names = exported_names(module);
  if (PyList_Append(names.get(), name.get()) != 0) {
    VORELKAN_FAIL("could not append __name__ to __all__: " + py::describe_pending());
  }
  if (PyObject_SetAttr(module, name.get(), function.get()) != 0) py::throw_pending();
}

int module_exec(PyObject* module) {
  return at_boundary<int>(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
          py::throw_cast_failure(module, reinterpret_cast<PyObject*>(&PyModule_Type));
        }
        for (PyMethodDef& definition : g_methods) add_function(module, &definition);
        return 0;
      });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "vorelkan",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* py::internal_failure_type() {
  if (g_internal_failure == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc("vorelkan_runtime.InternalFailure",
                                               kInternalFailureDoc, PyExc_BaseException, nullptr);
    if (type == nullptr) py::throw_pending();
    g_internal_failure = type;  // held for the rest of the process
  }
  return g_internal_failure;
}

}  // namespace vorelkan

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorelkan() {
  return PyModuleDef_Init(&vorelkan::g_definition);
}
