// The boundary between NumPy arrays and owned images: NumPy's C-API table
// (taken at run time from its capsule, so no NumPy headers are needed and one
// build serves NumPy 1.x and 2.x), the process-wide hold registry, intake of
// float32 arrays, and zero-copy result arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.hpp"
#include "python_ref.hpp"

namespace vorelkan::numpy {

using npy_intp = Py_ssize_t;

inline constexpr int kTypeFloat32 = 11;
inline constexpr int kFlagWriteable = 0x0400;

// The public head of NumPy's array object, which is stable across 1.x and 2.x.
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

// The record other extension modules share, published as a capsule on the
// multiarray module.  Layout and codes are part of that contract.
struct HoldRegistry {
  std::uint64_t version;
  void* state;
  std::int32_t (*acquire_shared)(void* state, PyObject* array);
  std::int32_t (*acquire_exclusive)(void* state, PyObject* array);
  void (*release_shared)(void* state, PyObject* array);
  void (*release_exclusive)(void* state, PyObject* array);
};

// The attribute (and capsule) name under which the record is published.
inline constexpr const char* kHoldRegistryName = "_vorelkan_hold_registry";

const HoldRegistry& hold_registry();

// A read-only hold on the input array for the length of one call: one strong
// reference plus a shared hold in the registry, both given back on every way
// out.
class InputHold {
 public:
  InputHold(py::Ref array, const HoldRegistry* registry) noexcept
      : array_(std::move(array)), registry_(registry) {}
  InputHold(InputHold&& other) noexcept
      : array_(std::move(other.array_)), registry_(other.registry_) {
    other.registry_ = nullptr;
  }
  InputHold& operator=(InputHold&&) = delete;
  InputHold(const InputHold&) = delete;
  ~InputHold() { release(); }

  PyObject* array() const noexcept { return array_.get(); }
  void release() noexcept {
    if (registry_ != nullptr && array_) registry_->release_shared(registry_->state, array_.get());
    registry_ = nullptr;
    array_ = py::Ref();
  }

 private:
  py::Ref array_;
  const HoldRegistry* registry_;
};

// The type test and the hold.  nullopt when `input` is not a native-float32
// ndarray (the caller renders the cast failure against ndarray); an internal
// failure when the hold is refused.
std::optional<InputHold> extract_input_array(PyObject* input);
inline void release_input_array(InputHold hold) { hold.release(); }

// What the copy reads: borrowed straight from the array object.
struct StridedView {
  const char* data;
  std::vector<std::uint64_t> extents;
  std::vector<std::int64_t> byte_strides;
};

StridedView view_input_array(const InputHold& hold);

// Element count of the held array, for getting the copy's memory ready.
std::size_t input_element_count(const InputHold& hold);

// Copies into `storage` when it has exactly the view's element count (it may
// have been made ready beforehand), else into a fresh buffer.
Image copy_to_image(const StridedView& view, FloatBuffer storage = FloatBuffer());

// Hands the image's buffer to a new ndarray without copying it; a
// BufferOwner base frees the buffer when the array and its views are gone.
py::Ref image_to_numpy(Image image);

}  // namespace vorelkan::numpy
