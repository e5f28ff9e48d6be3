// The module as Python sees it: its definition and exec step, and the two
// functions, each one call flow from argument binding to the result array,
// with the computation run on the owned copy while the interpreter lock is
// released.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/arrays.hpp"
#include "binding/errors.hpp"
#include "binding/in_place_policy.hpp"
#include "binding/numpy_api.hpp"
#include "binding/owning_ref.hpp"
#include "binding/released_gil.hpp"
#include "core/direct_read.hpp"
#include "core/failure.hpp"
#include "cubic/banded.hpp"
#include "cubic/cubic.hpp"
#include "dpid/dpid.hpp"
#include "kernel_sets/kernel_set.hpp"

namespace vorelkan {
namespace {

using py::Ref;

const char* const kDpidParameters[] = {"input", "h", "w", "l"};
const char* const kCubicParameters[] = {"input", "h", "w"};
const py::CallSpec kDpidSpec{"dpid_resize", kDpidParameters, 4, 4};
const py::CallSpec kCubicSpec{"cubic_resize", kCubicParameters, 3, 3};

#if !defined(Py_GIL_DISABLED)
// Below this many elements a copy is cheap enough to make in one go.
// The memory policy as a whole: docs/development.md, "Memory".
constexpr std::size_t kPrefaultElements = std::size_t{1} << 18;
#endif
// The size from which a computation that must not outlast a copy may read
// the input in place of it (core/direct_read.hpp says why).
constexpr std::size_t kInPlaceElements = kDirectReadBytes / sizeof(float);

// Whether to ask for a computation that reads the input in place of the
// copy: `whole_call` says whether it may read it for the whole call.
bool may_read_in_place(const StridedView& view, std::size_t count, bool whole_call) {
  if (!whole_call && count < kInPlaceElements) return false;
  return row_major_floats(view) != nullptr;
}

// The result of a computation that reads the input in place of the copy:
// its memory is made ready as a large copy's would be, with the lock
// released, and it reads the input where the copy would, with the lock held
// (on a free-threaded interpreter, detached like the copy).
Image run_direct(const numpy::InputHold& hold, DirectRead& direct) {
#if defined(Py_GIL_DISABLED)
  const StridedView view = numpy::view_input_array(hold);
  py::ReleasedGil detached;
  direct.prepare();
  return direct.run(row_major_floats(view));
#else
  {
    py::ReleasedGil released;
    direct.prepare();
  }
  return direct.run(row_major_floats(numpy::view_input_array(hold)));
#endif
}

// Intake, conversions, copy, computation without the interpreter lock, and
// the result hand-over.  `compute` runs on the owned copy and must not touch
// Python objects.  `direct` may offer, for a row-major input, a computation
// that reads it in place of the copy (core/direct_read.hpp), for as long as
// reads_through_whole_call() allows.
template <typename Convert, typename Direct, typename Compute>
PyObject* run_call(const py::CallSpec& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Convert&& convert_rest, Direct&& direct, Compute&& compute) {
  const bool whole_call = reads_through_whole_call();
  const py::ArgumentSlots slots = py::bind_arguments(signature, args, nargs, kwnames);
  std::optional<numpy::InputHold> hold = numpy::extract_input_array(slots.slot[0]);
  if (!hold) {
    // A wrong input is an argument error like any other, named the same way.
    const std::string message = py::cast_failure_message(
        slots.slot[0], reinterpret_cast<PyObject*>(numpy::numpy_array_api().array_type));
    py::call(PyErr_SetString, PyExc_TypeError, message.c_str());
    py::wrap_argument_error("input");
  }
  const std::uint64_t h = py::convert_size(slots.slot[1], "h");
  const std::uint64_t w = py::convert_size(slots.slot[2], "w");
  const auto rest = convert_rest(slots);

  StridedView view = numpy::view_input_array(*hold);
  const std::size_t count = numpy::input_element_count(*hold);
  if (may_read_in_place(view, count, whole_call)) {
    if (std::unique_ptr<DirectRead> in_place = direct(view.extents, h, w, rest, whole_call)) {
      Ref array = numpy::image_to_numpy(run_direct(*hold, *in_place));
      numpy::release_input_array(std::move(*hold));
      return array.release();
    }
  }

#if defined(Py_GIL_DISABLED)
  // No lock to keep short: the copy takes its page faults as it goes, which
  // is faster than touching every page first and then writing it again.  It
  // runs detached from the interpreter, as it touches no Python object, so
  // that a pause of all threads (a collection) need not wait for it.
  Image input;
  {
    py::ReleasedGil detached;
    input = copy_to_image(view);
  }
#else
  // Fresh memory costs a page fault per page on first touch, as much as the
  // copy itself for a large image.  Take that cost with the lock released so
  // that calls on other threads are not held up (memory kept from an earlier
  // call has paid it already).  The private view is fixed
  // at intake; whether its memory is still the array's is tested when the
  // view is read, with the lock held again.
  FloatBuffer storage;
  if (count >= kPrefaultElements) {
    {
      py::ReleasedGil released;
      storage = FloatBuffer::prefaulted(count);
    }
    view = numpy::view_input_array(*hold);
  }
  Image input = copy_to_image(view, std::move(storage));
#endif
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
  return py::at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        return run_call(
            kDpidSpec, args, nargs, kwnames,
            [](const py::ArgumentSlots& slots) { return py::convert_exponent(slots.slot[3], "l"); },
            [](const std::vector<std::uint64_t>& extents, std::uint64_t h, std::uint64_t w, float l,
               bool whole_call) {
              return dpid::dpid_direct_read(extents, h, w, l, best_kernel_set().dpid, whole_call);
            },
            [](Image image, std::uint64_t h, std::uint64_t w, float l) {
              return dpid::dpid_downscale(std::move(image), h, w, l, best_kernel_set().dpid);
            });
      });
}

PyObject* cubic_resize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        return run_call(
            kCubicSpec, args, nargs, kwnames, [](const py::ArgumentSlots&) { return 0; },
            [](const std::vector<std::uint64_t>& extents, std::uint64_t h, std::uint64_t w, int,
               bool whole_call) {
              // Band by band, each band copied once and computed on at once:
              // only where it may read through the whole call, since with the
              // lock it would otherwise hold it far longer than the copy.
              if (!whole_call) return std::unique_ptr<DirectRead>();
              return cubic::banded_cubic_read(extents, h, w, best_kernel_set().cubic);
            },
            [](Image image, std::uint64_t h, std::uint64_t w, int) {
              return cubic::cubic_resize_image(std::move(image), h, w, best_kernel_set().cubic);
            });
      });
}

// The process-wide opt-in to reading inputs in place (binding/in_place_policy.hpp):
// takes True or False, and returns what it was before.  For the module's own
// tools, so neither exported nor typed in the stubs.
PyObject* read_in_place(PyObject*, PyObject* enabled) {
  return py::at_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    if (enabled != Py_True && enabled != Py_False) {
      py::throw_cast_failure(enabled, reinterpret_cast<PyObject*>(&PyBool_Type));
    }
    PyObject* previous = g_read_in_place.exchange(enabled == Py_True) ? Py_True : Py_False;
    return Ref::borrow(previous).release();
  });
}

// The records must outlive every function object made from them.
PyMethodDef g_methods[] = {
    {"dpid_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dpid_resize)),
     METH_FASTCALL | METH_KEYWORDS, "dpid_resize(input, h, w, l)\n--\n\n"},
    {"cubic_resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cubic_resize)),
     METH_FASTCALL | METH_KEYWORDS, "cubic_resize(input, h, w)\n--\n\n"},
};
PyMethodDef g_private_methods[] = {
    {"_read_in_place", &read_in_place, METH_O, "_read_in_place(enabled, /)\n--\n\n"},
};

Ref exported_names(PyObject* module) {
  using py::call;
  Ref names = Ref::steal(call(PyObject_GetAttrString, module, "__all__"));
  if (!names) {
    py::TakenError error = py::take_error();
    if (!error.is(PyExc_AttributeError)) {
      error.restore();
      throw py::ErrorAlreadySet{};
    }
    names = py::checked(call(PyList_New, Py_ssize_t{0}));
    if (call(PyObject_SetAttrString, module, "__all__", names.get()) != 0) py::throw_pending();
  }
  if (!PyList_Check(names.get())) {
    py::throw_cast_failure(names.get(), reinterpret_cast<PyObject*>(&PyList_Type));
  }
  return names;
}

// `exported`: whether its name joins __all__.
void add_function(PyObject* module, PyMethodDef* definition, bool exported) {
  using py::call;
  Ref module_name = py::checked(call(PyModule_GetNameObject, module));
  Ref function = py::checked(call(PyCMethod_New, definition, module, module_name.get(),
                                  static_cast<PyTypeObject*>(nullptr)));
  module_name = Ref();
  Ref name = py::checked(call(PyObject_GetAttrString, function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) {
    py::throw_cast_failure(name.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  }
  if (exported) {
    Ref names = exported_names(module);
    if (call(PyList_Append, names.get(), name.get()) != 0) {
      VORELKAN_FAIL("could not append __name__ to __all__: " + py::describe_pending());
    }
  }
  if (call(PyObject_SetAttr, module, name.get(), function.get()) != 0) py::throw_pending();
}

int module_exec(PyObject* module) {
  return py::at_boundary<int>(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
          py::throw_cast_failure(module, reinterpret_cast<PyObject*>(&PyModule_Type));
        }
        for (PyMethodDef& definition : g_methods) add_function(module, &definition, true);
        for (PyMethodDef& definition : g_private_methods) add_function(module, &definition, false);
        // The class is made once per process, maybe by another interpreter,
        // and each interpreter has its own vorelkan_runtime to name it.
        py::publish_internal_failure_here();
        return 0;
      });
}

// On a free-threaded interpreter the module declares that it does not need
// the interpreter lock, which importing it would otherwise turn back on: its
// calls touch Python objects only inside critical sections or on objects of
// their own, and its process-wide objects are made once under locks of their
// own.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if defined(Py_GIL_DISABLED)
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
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
}  // namespace vorelkan

// PyMODINIT_FUNC: C linkage, and exported as the platform needs (the one
// symbol visible from an ELF or Mach-O library, the one dllexport of a
// Windows one, where a library without any would export everything).
PyMODINIT_FUNC PyInit_vorelkan() {
  return PyModuleDef_Init(&vorelkan::g_definition);
}
