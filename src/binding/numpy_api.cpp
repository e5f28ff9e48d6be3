/*
 * Finds NumPy at run time and hands out its C-API entries and descriptor element sizes without
 * NumPy headers. The first request for the API imports the multiarray module under the name that
 * fits NumPy's major version, unwraps its capsule and copies the needed table entries into an Api.
 * The name, the Api and the feature version each sit in their own process-wide slot, so later
 * calls only read them. Filling the Api slot fills the name slot on the way, so the code that
 * finds the name must not ask for the Api: the slot would see its own thread again and fail.
 */
#include "binding/numpy_api.hpp"

#include "binding/errors.hpp"
#include "binding/once_slot.hpp"
#include "core/failure.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

py::OnceSlot<std::string> g_multiarray_name;
py::OnceSlot<Api> g_api;
py::OnceSlot<unsigned int> g_feature_version;

std::string find_multiarray_name() {
  using py::call;
  Ref numpy_name = py::checked(call(PyUnicode_FromString, "numpy"));
  Ref numpy_module = py::checked(call(PyImport_Import, numpy_name.get()));
  Ref version = py::checked(call(PyObject_GetAttrString, numpy_module.get(), "__version__"));
  Ref lib_name = py::checked(call(PyUnicode_FromString, "numpy.lib"));
  Ref lib_module = py::checked(call(PyImport_Import, lib_name.get()));
  Ref version_type = py::checked(call(PyObject_GetAttrString, lib_module.get(), "NumpyVersion"));
  Ref parsed = py::checked(call(PyObject_CallFunctionObjArgs, version_type.get(), version.get(),
                                static_cast<PyObject*>(nullptr)));
  Ref major_object = py::checked(call(PyObject_GetAttrString, parsed.get(), "major"));
  const long major = call(PyLong_AsLong, major_object.get());
  // PyLong_AsLong returns -1 both for an error and for a real -1, so the pending error decides; a
  // real -1 goes on to the range check below.
  if (major == -1 && PyErr_Occurred()) py::throw_pending();
  if (major < 0 || major > 255) {
    call(PyErr_Format, PyExc_OverflowError, "NumPy major version %ld is out of range", major);
    py::throw_pending();
  }
  // A version of "2.1.0" parses to major 2 and gives the `_core` path, while "1.26.4" gives the
  // `core` path.
  return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

}  // namespace

Ref import_multiarray() {
  return py::checked(py::call(PyImport_ImportModule, numpy_multiarray_name().c_str()));
}

namespace {

// Where NumPy's C-API table holds the entries used, named after them; NumPy
// keeps these positions fixed from 1.x to 2.x.
enum ApiSlot : std::size_t {
  // Nothing checks what lies at an index: load_api casts the pointer it finds there, so a wrong
  // number would show only when the entry is used.
  kSlotArrayType = 2,         // PyArray_Type
  kSlotDescrFromType = 45,    // PyArray_DescrFromType
  kSlotNewFromDescr = 94,     // PyArray_NewFromDescr
  kSlotEquivTypes = 182,      // PyArray_EquivTypes
  kSlotFeatureVersion = 211,  // PyArray_GetNDArrayCFeatureVersion
  kSlotSetBaseObject = 282,   // PyArray_SetBaseObject
};

Api load_api() {
  try {
    Ref module = import_multiarray();
    Ref capsule = py::checked(py::call(PyObject_GetAttrString, module.get(), "_ARRAY_API"));
    if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
      py::throw_cast_failure(capsule.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
    }
    // The null name matches only a capsule that was itself created without a name; for another one
    // this sets an error and returns null.
    void* pointer = py::call(PyCapsule_GetPointer, capsule.get(), static_cast<const char*>(nullptr));
    if (pointer == nullptr) py::throw_pending();
    void** table = static_cast<void**>(pointer);
    Api api;
    api.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
    api.descr_from_type = reinterpret_cast<decltype(api.descr_from_type)>(table[kSlotDescrFromType]);
    api.new_from_descr = reinterpret_cast<decltype(api.new_from_descr)>(table[kSlotNewFromDescr]);
    api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[kSlotEquivTypes]);
    api.feature_version =
        reinterpret_cast<decltype(api.feature_version)>(table[kSlotFeatureVersion]);
    api.set_base_object = reinterpret_cast<decltype(api.set_base_object)>(table[kSlotSetBaseObject]);
    // The table lives inside NumPy for as long as its capsule does; this
    // reference is never dropped.
    capsule.release();
    return api;
  } catch (const py::ErrorAlreadySet&) {
    // The text is part of the module's interface: callers match on it.
    VORELKAN_FAIL("Failed to access NumPy array API capsule: " + py::describe_pending());
  }
}

// Element size of an array's descriptor, whose layout changed in NumPy 2.
struct DescrV1 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind, type, byteorder, flags;
  int type_num;
  int elsize;
};
struct DescrV2 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind, type, byteorder, former_flags;
  int type_num;
  std::uint64_t flags;
  npy_intp elsize;
};

}  // namespace

const std::string& numpy_multiarray_name() {
  return g_multiarray_name.get(find_multiarray_name);
}

const Api& numpy_array_api() { return g_api.get(load_api); }

// The exact match comes first, so a plain ndarray skips the subtype test.
bool is_array(PyObject* object, const Api& api) {
  PyTypeObject* type = Py_TYPE(object);
  return type == api.array_type || PyType_IsSubtype(type, api.array_type) != 0;
}

std::int64_t element_size(PyObject* descr) {
  const Api& api = numpy_array_api();
  const unsigned int version = g_feature_version.get([&] { return py::call(api.feature_version); });
  // The layouts part after type_num: on a 64-bit build DescrV1 has its 4-byte elsize at the offset
  // where DescrV2 has flags, so the wrong choice would return flag bits as a size.
  if (version > 17) return reinterpret_cast<DescrV2*>(descr)->elsize;
  return reinterpret_cast<DescrV1*>(descr)->elsize;
}

}  // namespace vorelkan::numpy
