// The process-wide hold registry: a protocol that the extension modules of
// one process share, so that none of them writes an array while another
// reads it without the interpreter lock.  A module takes a shared hold on an
// array for as long as it reads the array's memory, or an exclusive hold for
// as long as it writes it, and gives the hold back afterwards; a hold that
// conflicts with another module's is refused, and the caller raises instead
// of racing.  This module takes only shared holds, on its inputs.
//
// Finding the registry: import NumPy's multiarray module (numpy._core.
// multiarray from NumPy 2 on, numpy.core.multiarray before) and read its
// attribute kHoldRegistryName.  When it is missing, make a table and a
// record of your own and set a capsule of it, named kHoldRegistryName, as
// that attribute; whichever module comes first publishes, the others use
// that record.  The attribute must be exactly a capsule of that name, and a
// version below 1 is refused.  Keep your reference to the capsule for the
// life of the process; its destructor frees the table.
//
// The record (HoldRegistry below: fixed-width fields in this order, C
// layout) is version 1; a later version may only add fields at the end, so
// a user of version 1 reads these six whatever version it finds.  `state`
// is opaque: pass it back to the entry points, nothing else.  The entry
// points are called with the interpreter lock held, take the array object
// (numpy.ndarray or a subtype) and let no C++ exception out; granting or
// refusing leaves a pending Python error as it was.  Acquiring returns kHoldGranted, kHoldRefused (a conflicting
// hold is in the table), kHoldNotWriteable (exclusive only: the array is
// read-only) or any other negative value when the table has become
// unusable, which the caller treats as an internal failure.  Each granted
// acquire is given back exactly once, by the release of the same kind,
// with the same array object.
//
// The rules: holds are kept per owner of the memory (the first object down
// the array's chain of bases that is not an array, a memoryview's exporter
// looked through, or the last array), and within it per byte range, data
// pointer and stride step of the array.  Shared holds of one range stack;
// an exclusive hold stands alone; two holds conflict when some element of
// one may share a byte with an element of the other, so views of every
// even and every odd element do not.  Releasing a hold that is not held
// makes the table unusable for every module.  docs/hold-registry.md gives
// the same with a C declaration and an example.
#pragma once

#include <cstdint>

#include "binding/intake.hpp"
#include "binding/python.hpp"

namespace vorelkan::numpy {

// The record's layout and return codes are part of the contract with the
// other modules: never change them, only add fields at the end under a new
// version.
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

// The record's acquire_shared and release_shared for one of this module's
// calls on this thread, through the call's private view.  Where the record
// is this module's own, the hold is taken on the owner and key that the
// call's intake found, and the table notes the call's thread, so that a
// forked child gives back the holds of calls it does not run.
std::int32_t acquire_for_call(const HoldRegistry& registry, PyObject* view, std::uintptr_t owner,
                              const HoldKey& key);
void release_for_call(const HoldRegistry& registry, PyObject* view) noexcept;

}  // namespace vorelkan::numpy
