// What the module reads of an array, read once: its fields as one state,
// and one walk of its chain of bases to the object that owns its memory.
// The intake of a call and the hold registry's entry points (for every
// module) read arrays only through here, so they cannot disagree about an
// array's memory or its owner.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/numpy_api.hpp"
#include "binding/owning_ref.hpp"

namespace vorelkan::numpy {

// An array's fields, read inside its critical section, which on a
// free-threaded interpreter keeps out whoever else takes it while they are
// read.  Nothing in the section calls into Python, so it is never given up
// half-way.  (NumPy's own setters, such as a shape assignment, do not take
// that section: a caller that changes the shape from another thread while
// passing the array in races NumPy itself.)
struct ArrayFields {
  py::Ref descr;
  py::Ref base;
  char* data = nullptr;
  int nd = 0;
  int flags = 0;
  std::vector<npy_intp> dimensions;
  std::vector<npy_intp> strides;
};
ArrayFields read_fields(PyObject* array);

// The bytes an array's elements may cover: the range from start to end, and
// in it the elements, each element_size bytes long, starting at the data
// pointer plus multiples of stride_gcd.
struct HoldKey {
  std::uintptr_t start;
  std::uintptr_t end;
  std::uintptr_t data;
  std::uint64_t stride_gcd;
  std::uint64_t element_size;
  bool operator==(const HoldKey& other) const noexcept {
    return start == other.start && end == other.end && data == other.data &&
           stride_gcd == other.stride_gcd && element_size == other.element_size;
  }
};
HoldKey hold_key(const ArrayFields& fields);

// The way from an array to the object that owns its memory: through bases,
// and through memoryviews (nested or not) to what they export.  NumPy's own
// base collapse stops at an array of another type or at a memoryview, so
// the array that can be resized or given new data may lie anywhere on it.
// `links` holds every array on the way, the first one included, with a
// strong reference and the data pointer and byte size it had.  `owner` is
// the address under which the registry keeps the array's holds: the first
// object on the way that is not an array (a memoryview looked through to
// its exporter), or the last array when the way ends there.  With pinning,
// `pin` holds a buffer export of the object that ends the way when it is
// not an array (a bytearray, a memory map, a memoryview of either), so that
// it can be neither resized nor released while the export is held.
struct ChainOfBases {
  struct Link {
    py::Ref array;
    const char* data;
    std::uint64_t bytes;
  };
  std::vector<Link> links;
  std::uintptr_t owner = 0;
  py::Ref pin;
};
enum class Pin { no, yes };
// Walks from `array`, whose fields were just read.  A pending error is left
// as it was; an owner that exports no buffer is not pinned.
ChainOfBases walk_bases(PyObject* array, const ArrayFields& fields, Pin pin);

// Whether a link's array still has the memory it had (read again, as one
// state): resizing it or giving it new data frees that memory.
bool still_in_place(const ChainOfBases::Link& link);

}  // namespace vorelkan::numpy
