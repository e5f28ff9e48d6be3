// The process-wide hold registry: a record, published as a capsule on
// NumPy's multiarray module and shared with every extension module that
// looks for it under the same name, through which arrays are held read-only
// (shared) or for writing (exclusive) while a call works on them.
#pragma once

#include <cstdint>

#include "binding/python_ref.hpp"

namespace vorelkan::numpy {

// The record's layout and return codes are part of the contract with the
// other modules.
struct HoldRegistry {
  std::uint64_t version;
  void* state;
  std::int32_t (*acquire_shared)(void* state, PyObject* array);
  std::int32_t (*acquire_exclusive)(void* state, PyObject* array);
  void (*release_shared)(void* state, PyObject* array);
  void (*release_exclusive)(void* state, PyObject* array);
};

inline constexpr std::int32_t kHoldGranted = 0;
inline constexpr std::int32_t kHoldRefused = -1;
inline constexpr std::int32_t kHoldNotWriteable = -2;

// The attribute (and capsule) name under which the record is published.
inline constexpr const char* kHoldRegistryName = "_vorelkan_hold_registry";

// Found or made on first use; an internal failure when neither works.
const HoldRegistry& hold_registry();

// The record's acquire_shared for one of this module's calls on this thread.
// Where the record is this module's own, the table notes the call's thread,
// so that a forked child gives back the holds of calls it does not run.
std::int32_t acquire_for_call(const HoldRegistry& registry, PyObject* array);

}  // namespace vorelkan::numpy
