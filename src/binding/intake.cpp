#include "binding/intake.hpp"

#include <numeric>

#include "binding/critical_section.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

std::uint64_t magnitude(npy_intp stride) {
  return stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride)
                    : static_cast<std::uint64_t>(stride);
}

// Element size times the product of the extents, saturating: for an array
// whose memory is its own, the size of that memory.
std::uint64_t array_bytes(std::int64_t element_size, int nd, const npy_intp* dimensions) {
  std::uint64_t bytes = static_cast<std::uint64_t>(element_size);
  for (int axis = 0; axis < nd; ++axis) {
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dimensions[axis]), &bytes)) {
      return UINT64_MAX;
    }
  }
  return bytes;
}

// The object a memoryview exports (a new reference), or null when there is
// none: it was released, or it exports bare memory.  The registry's entry
// points may be called by other modules' C code at any point, so an error
// pending then is kept as it was.
Ref exported_by(PyObject* memoryview) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref exported = Ref::steal(py::call(PyObject_GetAttrString, memoryview, "obj"));
  if (!exported) py::call(PyErr_Clear);
  py::call(PyErr_Restore, type, value, traceback);
  if (exported.get() == Py_None) exported = Ref();
  return exported;
}

// A pinning export, or none (with the error cleared) for an owner that
// exports no buffer: one that lends its memory through the array interface,
// say, cannot be held this way.
Ref export_of(PyObject* owner) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref exported = Ref::steal(py::call(PyMemoryView_FromObject, owner));
  if (!exported) py::call(PyErr_Clear);
  py::call(PyErr_Restore, type, value, traceback);
  return exported;
}

}  // namespace

ArrayFields read_fields(PyObject* array) {
  ArrayFields fields;
  py::CriticalSection section(array);
  const ArrayObject* object = as_array(array);
  fields.descr = Ref::borrow(object->descr);
  fields.base = Ref::borrow(object->base);
  fields.data = object->data;
  fields.nd = object->nd;
  fields.flags = object->flags;
  if (object->nd > 0) {
    fields.dimensions.assign(object->dimensions, object->dimensions + object->nd);
    fields.strides.assign(object->strides, object->strides + object->nd);
  }
  return fields;
}

// Any valid array may have strides whose products with the extents leave
// the address space (an empty array, or strides made up with as_strided), so
// the arithmetic is unsigned and checked; a range that cannot be expressed
// becomes the whole address space, which may only add conflicts.
HoldKey hold_key(const ArrayFields& fields) {
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(fields.data);
  const auto size = static_cast<std::uint64_t>(element_size(fields.descr.get()));
  bool empty = false;
  std::uint64_t stride_gcd = 0;
  for (int axis = 0; axis < fields.nd; ++axis) {
    if (fields.dimensions[axis] == 0) empty = true;
    stride_gcd = std::gcd(stride_gcd, magnitude(fields.strides[axis]));
  }
  if (fields.nd == 0) stride_gcd = 1;
  if (fields.nd == 0 || empty) return HoldKey{data, data, data, stride_gcd, size};
  std::uint64_t below = 0, above = 0;  // bytes before and after the data pointer
  bool whole = false;
  for (int axis = 0; axis < fields.nd; ++axis) {
    const npy_intp stride = fields.strides[axis];
    std::uint64_t span = 0;
    std::uint64_t& side = stride < 0 ? below : above;
    whole |= __builtin_mul_overflow(static_cast<std::uint64_t>(fields.dimensions[axis]) - 1,
                                    magnitude(stride), &span);
    whole |= __builtin_add_overflow(side, span, &side);
  }
  std::uintptr_t start = 0, end = 0;
  whole |= __builtin_sub_overflow(data, below, &start);
  whole |= __builtin_add_overflow(data, above, &end);
  whole |= __builtin_add_overflow(end, size, &end);
  if (whole) return HoldKey{0, UINTPTR_MAX, data, stride_gcd, size};
  return HoldKey{start, end, data, stride_gcd, size};
}

ChainOfBases walk_bases(PyObject* array, const ArrayFields& fields, Pin pin) {
  const Api& api = numpy_array_api();
  ChainOfBases chain;
  chain.links.push_back({Ref::borrow(array), fields.data,
                         array_bytes(element_size(fields.descr.get()), fields.nd, fields.dimensions.data())});
  Ref base = Ref::borrow(fields.base.get());
  for (;;) {
    if (!base) {  // the last array owns its memory
      chain.owner = reinterpret_cast<std::uintptr_t>(chain.links.back().array.get());
      return chain;
    }
    // A memoryview owns nothing: each np.frombuffer call makes one of its
    // own, so two arrays of one bytearray would otherwise be keyed apart.
    Ref exporter = Ref::borrow(base.get());
    while (Py_TYPE(exporter.get()) == &PyMemoryView_Type) {
      Ref next = exported_by(exporter.get());
      if (!next) break;
      exporter = std::move(next);
    }
    if (!is_array(exporter.get(), api)) {
      chain.owner = reinterpret_cast<std::uintptr_t>(exporter.get());
      // The base holds the rest of the way (every memoryview on it holds an
      // export of the next), so an export of it pins the memory.
      if (pin == Pin::yes) chain.pin = export_of(base.get());
      return chain;
    }
    ChainOfBases::Link link{Ref(), nullptr, 0};
    Ref next_base;
    {
      // Read as the array's own state; the base it names lives as long as
      // the array, which the link holds.
      py::CriticalSection section(exporter.get());
      const ArrayObject* next = as_array(exporter.get());
      link.data = next->data;
      link.bytes = array_bytes(element_size(next->descr), next->nd, next->dimensions);
      next_base = Ref::borrow(next->base);
    }
    base = std::move(next_base);
    link.array = std::move(exporter);
    chain.links.push_back(std::move(link));
  }
}

bool still_in_place(const ChainOfBases::Link& link) {
  py::CriticalSection section(link.array.get());
  const ArrayObject* array = as_array(link.array.get());
  return array->data == link.data &&
         array_bytes(element_size(array->descr), array->nd, array->dimensions) >= link.bytes;
}

}  // namespace vorelkan::numpy
