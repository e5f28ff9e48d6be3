// NumPy's C-API table, taken at run time from its capsule, so that no NumPy
// headers are needed and one build serves NumPy 1.x and 2.x; and the public
// head of NumPy's array object, which is stable across both.
#pragma once

#include <cstdint>
#include <string>

#include "binding/owning_ref.hpp"

namespace vorelkan::numpy {

using npy_intp = Py_ssize_t;

inline constexpr int kTypeFloat32 = 11;
inline constexpr int kFlagWriteable = 0x0400;

struct ArrayObject {
  PyObject ob_base;
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

inline ArrayObject* as_array(PyObject* object) { return reinterpret_cast<ArrayObject*>(object); }

// The entries of NumPy's C-API table that this module uses.
struct Api {
  PyTypeObject* array_type = nullptr;
  PyObject* (*descr_from_type)(int type_number) = nullptr;
  PyObject* (*new_from_descr)(PyTypeObject* subtype, PyObject* descr, int nd, npy_intp* dims,
                              npy_intp* strides, void* data, int flags, PyObject* obj) = nullptr;
  unsigned char (*equiv_types)(PyObject* first, PyObject* second) = nullptr;
  unsigned int (*feature_version)() = nullptr;
  int (*set_base_object)(PyObject* array, PyObject* base) = nullptr;
};

// Loaded on first use; an internal failure when NumPy cannot be reached (and
// the next use tries again).
const Api& numpy_array_api();
const std::string& numpy_multiarray_name();

// The multiarray module, imported (a new reference).
py::Ref import_multiarray();

// Whether the object is an ndarray or an instance of a subtype.
bool is_array(PyObject* object, const Api& api);

// The element size of an array's descriptor, read in the layout of the
// NumPy in use.
std::int64_t element_size(PyObject* descr);

}  // namespace vorelkan::numpy
