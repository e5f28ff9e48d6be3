// The boundary between NumPy arrays and owned images: intake of float32
// arrays under a read-only hold, the view that the copy reads, and zero-copy
// result arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "binding/hold_registry.hpp"
#include "binding/intake.hpp"
#include "binding/owning_ref.hpp"
#include "core/image.hpp"
#include "core/strided_copy.hpp"

namespace vorelkan::numpy {

// A read-only hold on the input for the length of one call.  The hold is
// taken on, and the copy reads from, a private view of the input made at
// intake: the same data, extents and strides with the float32 descriptor,
// and the input as its base (so it is keyed under the same base, and other
// holders still see it).  No other code has a reference to that view, so
// whatever the caller does to the input during the call (change its dtype or
// shape, resize it), the key given back is the key that was taken and the
// copy reads float32 elements as they were described at intake.  The view's
// strong reference to its base keeps the input's memory alive.
class InputHold {
 public:
  InputHold(py::Ref view, const HoldRegistry* registry, ArrayFields fields, ChainOfBases chain) noexcept
      : view_(std::move(view)), registry_(registry), fields_(std::move(fields)), chain_(std::move(chain)) {}
  InputHold(InputHold&& other) noexcept
      : view_(std::move(other.view_)),
        registry_(other.registry_),
        fields_(std::move(other.fields_)),
        chain_(std::move(other.chain_)) {
    other.registry_ = nullptr;
  }
  InputHold& operator=(InputHold&&) = delete;
  InputHold(const InputHold&) = delete;
  ~InputHold() { release(); }

  // The private view.
  PyObject* array() const noexcept { return view_.get(); }
  // The input's fields as read at intake, which the private view has too,
  // and where its memory lay then (see ChainOfBases).
  const ArrayFields& fields() const noexcept { return fields_; }
  const ChainOfBases& chain() const noexcept { return chain_; }
  void release() noexcept {
    if (registry_ != nullptr && view_) release_for_call(*registry_, view_.get());
    registry_ = nullptr;
    view_ = py::Ref();
    chain_ = ChainOfBases{};
    fields_ = ArrayFields{};
  }

 private:
  py::Ref view_;
  const HoldRegistry* registry_;
  ArrayFields fields_;
  ChainOfBases chain_;
};

// The type test and the hold.  nullopt when `input` is not a native-float32
// ndarray (the caller renders the cast failure against ndarray); an internal
// failure when the hold is refused.
std::optional<InputHold> extract_input_array(PyObject* input);
inline void release_input_array(InputHold hold) { hold.release(); }

// What the copy reads: the private view's fields.  An internal failure when
// the memory under the view was replaced meanwhile (the array it refers to
// was resized or given new data), since the view would then read memory that
// is no longer the array's.
StridedView view_input_array(const InputHold& hold);

// Element count of the held array, for getting the copy's memory ready.
std::size_t input_element_count(const InputHold& hold);

// Hands the image's buffer to a new ndarray without copying it; a
// BufferOwner base frees the buffer when the array and its views are gone.
py::Ref image_to_numpy(Image image);

}  // namespace vorelkan::numpy
