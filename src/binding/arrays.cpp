#include "binding/arrays.hpp"

#include <string>
#include <vector>

#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "binding/once_slot.hpp"
#include "core/array_limits.hpp"
#include "core/failure.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

struct BufferOwnerObject {
  PyObject ob_base;
  float* data;
  std::size_t count;
  std::size_t capacity;
  ReleaseFn release;
};

void buffer_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
  if (owner->data != nullptr) owner->release(owner->data, owner->capacity * sizeof(float));
  owner->data = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  py::call(free_slot, static_cast<void*>(self));
  py::decref(reinterpret_cast<PyObject*>(type));
}

constexpr const char* kBufferOwnerName = "vorelkan_runtime.BufferOwner";

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by vorelkan.")},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    kBufferOwnerName,
    static_cast<int>(sizeof(BufferOwnerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    buffer_owner_slots,
};

py::OnceSlot<PyTypeObject*> g_buffer_owner_type;

PyTypeObject* buffer_owner_type() {
  return g_buffer_owner_type.get([] {
    PyObject* type = py::call(PyType_FromSpec, &buffer_owner_spec);
    if (type == nullptr) {
      py::call(PyErr_WriteUnraisable, static_cast<PyObject*>(nullptr));
      VORELKAN_FAIL(std::string("Failed to create the ") + kBufferOwnerName + " type");
    }
    return reinterpret_cast<PyTypeObject*>(type);
  });
}

[[noreturn]] void fail_null_pointer() {
  if (PyErr_Occurred() != nullptr) py::call(PyErr_WriteUnraisable, static_cast<PyObject*>(nullptr));
  VORELKAN_FAIL("PyObject pointer is null");
}

// The input's fields as they were read, under the float32 descriptor (whose
// reference this takes), with the input as base.  NumPy may set the base to
// the array further down the input's chain that owns the memory; the chain's
// end, and so the registry's key, is the same.
Ref private_view(PyObject* input, const ArrayFields& fields, Ref float32, const Api& api) {
  Ref view = Ref::steal(py::call(api.new_from_descr, api.array_type, float32.release(), fields.nd,
                                 const_cast<npy_intp*>(fields.dimensions.data()),
                                 const_cast<npy_intp*>(fields.strides.data()),
                                 static_cast<void*>(fields.data), 0, static_cast<PyObject*>(nullptr)));
  if (!view) fail_null_pointer();
  Py_INCREF(input);
  // Takes over the reference to the input, also when it fails.
  if (py::call(api.set_base_object, view.get(), input) != 0) {
    VORELKAN_FAIL("could not make a view of the input: " + py::describe_pending());
  }
  return view;
}

}  // namespace

std::optional<InputHold> extract_input_array(PyObject* input) {
  const Api& api = numpy_array_api();
  if (!is_array(input, api)) return std::nullopt;

  ArrayFields fields = read_fields(input);
  if (!fields.descr) fail_null_pointer();
  Ref float32 = Ref::steal(py::call(api.descr_from_type, kTypeFloat32));
  if (!float32) fail_null_pointer();
  if (fields.descr.get() != float32.get() &&
      !py::call(api.equiv_types, fields.descr.get(), float32.get())) {
    return std::nullopt;
  }

  Ref view = private_view(input, fields, std::move(float32), api);
  // The view adds no memory of its own: it has the input's fields and the
  // input as its base, so its owner and key are the input's.
  ChainOfBases chain = walk_bases(input, fields, Pin::yes);
  const HoldRegistry& registry = hold_registry();
  const std::int32_t code = acquire_for_call(registry, view.get(), chain.owner, hold_key(fields));
  if (code == kHoldRefused) {
    VORELKAN_FAIL("the input array is already held: another module holds it for writing");
  }
  if (code != kHoldGranted) {
    // Part of the module's interface, as the texts below are.
    VORELKAN_FAIL("Unexpected return code " + std::to_string(code) +
                  " from borrow checking API");
  }
  return InputHold(std::move(view), &registry, std::move(fields), std::move(chain));
}

StridedView view_input_array(const InputHold& hold) {
  const ArrayFields& fields = hold.fields();
  if (fields.nd < 0 || static_cast<std::size_t>(fields.nd) > kMaxAxes) {
    VORELKAN_FAIL("NumPy is expected to limit arrays to 32 or fewer dimensions; got " +
                  std::to_string(fields.nd) +
                  ". Please report this as a bug in vorelkan's array binding.");
  }
  // Python code that ran since intake (a conversion, or another thread while
  // the lock was released) may have resized an array whose memory the view
  // reads, or given it new data, which frees the old memory.  A dtype or
  // shape change keeps the memory where it is and is no concern.
  for (const ChainOfBases::Link& link : hold.chain().links) {
    if (!still_in_place(link)) {
      VORELKAN_FAIL("the memory of the input array was replaced during the call "
                    "(it was resized or given new data)");
    }
  }
  StridedView view{fields.data, {}, {}};
  view.extents.assign(fields.dimensions.begin(), fields.dimensions.end());
  view.byte_strides.assign(fields.strides.begin(), fields.strides.end());
  return view;
}

std::size_t input_element_count(const InputHold& hold) {
  const ArrayFields& fields = hold.fields();
  if (fields.nd < 0 || static_cast<std::size_t>(fields.nd) > kMaxAxes) return 0;
  std::uint64_t extents[kMaxAxes];
  for (int axis = 0; axis < fields.nd; ++axis) extents[axis] = static_cast<std::uint64_t>(fields.dimensions[axis]);
  return checked_element_count(extents, static_cast<std::size_t>(fields.nd), sizeof(float));
}

py::Ref image_to_numpy(Image image) {
  const Api& api = numpy_array_api();
  const std::size_t rank = image.rank();
  if (rank > kMaxAxes) VORELKAN_FAIL("a result image has more than 32 axes");
  npy_intp dims[kMaxAxes];
  npy_intp strides[kMaxAxes];
  for (std::size_t axis = 0; axis < rank; ++axis) {
    dims[axis] = static_cast<npy_intp>(image.extents[axis]);
    strides[axis] = static_cast<npy_intp>(image.strides[axis] * static_cast<std::int64_t>(sizeof(float)));
  }

  PyTypeObject* owner_type = buffer_owner_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(owner_type, Py_tp_alloc));
  Ref owner = Ref::steal(py::call(alloc, owner_type, Py_ssize_t{0}));
  // The text is part of the module's interface (callers match on it), as the
  // other failure texts of the intake and the result are: keep them as they are.
  if (!owner) VORELKAN_FAIL("Failed to create slice container: " + py::describe_pending());
  auto* fields = reinterpret_cast<BufferOwnerObject*>(owner.get());
  fields->count = image.buffer.size();
  fields->capacity = image.buffer.capacity();
  fields->release = image.buffer.release_routine();
  fields->data = image.buffer.release();

  PyObject* descr = py::call(api.descr_from_type, kTypeFloat32);
  if (descr == nullptr) fail_null_pointer();
  Ref array = Ref::steal(py::call(api.new_from_descr, api.array_type, descr, static_cast<int>(rank),
                                  &dims[0], &strides[0],
                                  static_cast<void*>(fields->data + image.origin), kFlagWriteable,
                                  static_cast<PyObject*>(nullptr)));
  if (!array) fail_null_pointer();
  // The array takes over our reference to the owner, also when this fails.
  if (py::call(api.set_base_object, array.get(), owner.release()) != 0) {
    VORELKAN_FAIL("could not attach the result's buffer owner: " + py::describe_pending());
  }
  return array;
}

}  // namespace vorelkan::numpy
