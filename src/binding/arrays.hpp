// The boundary between NumPy arrays and owned images: intake of float32
// arrays under a read-only hold, the view that the copy reads, and zero-copy
// result arrays.
#pragma once

#include <cstddef>
#include <optional>

#include "binding/hold_registry.hpp"
#include "binding/python_ref.hpp"
#include "core/image.hpp"
#include "core/strided_copy.hpp"

namespace vorelkan::numpy {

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
StridedView view_input_array(const InputHold& hold);

// Element count of the held array, for getting the copy's memory ready.
std::size_t input_element_count(const InputHold& hold);

// Hands the image's buffer to a new ndarray without copying it; a
// BufferOwner base frees the buffer when the array and its views are gone.
py::Ref image_to_numpy(Image image);

}  // namespace vorelkan::numpy
