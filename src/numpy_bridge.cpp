/*
 * Bridges NumPy arrays and the library's images through NumPy's C function table, reached from its
 * capsule at run time. On the way in, extract_input_array checks type and dtype and takes a shared
 * hold from a registry published on NumPy's multiarray module, view_input_array describes the held
 * memory, and copy_to_image copies it into an Image. On the way out, image_to_numpy wraps the
 * image's buffer without copying, with a small Python object as the array's base that frees the
 * memory. The registry maps each base object to the byte ranges held under it, so overlapping
 * readers may share while a writer excludes them. A view borrows the array's memory, so the hold
 * must outlive it.
 */
#include "numpy_bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "failure.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

// ---------------------------------------------------------------------------
// Module names and the C-API table.

py::OnceSlot<std::string> g_multiarray_name;
py::OnceSlot<Api> g_api;
py::OnceSlot<unsigned int> g_feature_version;

// NumPy 2 renamed numpy.core to numpy._core, so the module path depends on the installed major
// version. It is parsed by NumPy's own NumpyVersion: "1.26.4" gives major 1 and the old path,
// "2.1.0" gives major 2 and the new one.
std::string find_multiarray_name() {
  Ref numpy_name = py::checked(PyUnicode_FromString("numpy"));
  Ref numpy_module = py::checked(PyImport_Import(numpy_name.get()));
  Ref version = py::checked(PyObject_GetAttrString(numpy_module.get(), "__version__"));
  Ref lib_name = py::checked(PyUnicode_FromString("numpy.lib"));
  Ref lib_module = py::checked(PyImport_Import(lib_name.get()));
  Ref version_type = py::checked(PyObject_GetAttrString(lib_module.get(), "NumpyVersion"));
  Ref parsed = py::checked(PyObject_CallFunctionObjArgs(version_type.get(), version.get(), nullptr));
  Ref major_object = py::checked(PyObject_GetAttrString(parsed.get(), "major"));
  const long major = PyLong_AsLong(major_object.get());
  // PyLong_AsLong returns -1 both for a real -1 and for failure; only a pending error tells them
  // apart. A real -1 goes on to the range check below.
  if (major == -1 && PyErr_Occurred()) py::throw_pending();
  if (major < 0 || major > 255) {
    PyErr_Format(PyExc_OverflowError, "NumPy major version %ld is out of range", major);
    py::throw_pending();
  }
  return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

Ref import_multiarray() {
  return py::checked(PyImport_ImportModule(numpy_multiarray_name().c_str()));
}

// Copies the few needed entries out of NumPy's function table. The positions are fixed by NumPy's
// C API, so an index and the signature it is cast to must change together. A Python error on the
// way becomes a library failure carrying its text.
Api load_api() {
  try {
    Ref module = import_multiarray();
    Ref capsule = py::checked(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
      py::throw_cast_failure(capsule.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
    }
    // NumPy creates this capsule without a name, and PyCapsule_GetPointer fails unless the name
    // asked for matches, hence the null.
    void* pointer = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (pointer == nullptr) py::throw_pending();
    void** table = static_cast<void**>(pointer);
    Api api;
    api.array_type = static_cast<PyTypeObject*>(table[2]);
    api.descr_from_type = reinterpret_cast<decltype(api.descr_from_type)>(table[45]);
    api.new_from_descr = reinterpret_cast<decltype(api.new_from_descr)>(table[94]);
    api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[182]);
    api.feature_version = reinterpret_cast<decltype(api.feature_version)>(table[211]);
    api.set_base_object = reinterpret_cast<decltype(api.set_base_object)>(table[282]);
    // The table lives inside NumPy for as long as its capsule does; this
    // reference is never dropped.
    capsule.release();
    return api;
  } catch (const py::ErrorAlreadySet&) {
    VORELKAN_FAIL("Failed to access NumPy array API capsule: " + py::describe_pending());
  }
}

// The exact type is compared first because it is the common case; subclasses of ndarray are
// accepted as well.
bool is_array(PyObject* object, const Api& api) {
  PyTypeObject* type = Py_TYPE(object);
  return type == api.array_type || PyType_IsSubtype(type, api.array_type) != 0;
}

// Element size of an array's descriptor, whose layout changed in NumPy 2.
struct DescrV1 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind, type, byteorder, flags;
  int type_num;
  int elsize;
};
// The two layouts agree up to type_num. On usual 64-bit builds elsize is at byte 32 in the older
// one, while here flags sits at 32 and elsize at 40, so reading through the wrong struct would
// take flag bits for a size.
struct DescrV2 {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind, type, byteorder, former_flags;
  int type_num;
  std::uint64_t flags;
  npy_intp elsize;
};

std::int64_t element_size(PyObject* descr) {
  const Api& api = numpy_array_api();
  const unsigned int version = g_feature_version.get([&] { return api.feature_version(); });
  // Feature version 18 is the first of NumPy 2, so 17 and below use the older descriptor layout.
  if (version > 17) return reinterpret_cast<DescrV2*>(descr)->elsize;
  return reinterpret_cast<DescrV1*>(descr)->elsize;
}

// ---------------------------------------------------------------------------
// The hold registry.

struct HoldKey {
  std::uintptr_t start;
  std::uintptr_t end;
  std::uintptr_t data;
  std::uint64_t stride_gcd;
  bool operator==(const HoldKey& other) const noexcept {
    return start == other.start && end == other.end && data == other.data &&
           stride_gcd == other.stride_gcd;
  }
};

// Mixes in all four fields that operator== compares, so equal keys hash equally.
struct HoldKeyHash {
  std::size_t operator()(const HoldKey& key) const noexcept {
    std::size_t hash = key.start;
    for (std::uint64_t part : {std::uint64_t{key.end}, std::uint64_t{key.data}, key.stride_gcd}) {
      hash ^= static_cast<std::size_t>(part) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};

using KeyCounts = std::unordered_map<HoldKey, std::int64_t, HoldKeyHash>;

// Maps a base address to the holds under it. A count is kExclusive for one writer or a positive
// number of readers; an entry is erased when its last reader leaves, so 0 is never stored. Both
// poisoned and bases are touched only under the mutex.
struct RegistryTable {
  std::mutex mutex;
  bool poisoned = false;
  std::unordered_map<std::uintptr_t, KeyCounts> bases;
};

constexpr std::int64_t kExclusive = -1;
constexpr std::int64_t kMaxShared = 0x7fffffffffffffffll;
// These codes are what the acquire functions return through the published record, so their values
// are a contract with whoever calls it.
constexpr std::int32_t kGranted = 0;
constexpr std::int32_t kRefused = -1;
constexpr std::int32_t kNotWriteable = -2;
// Returned once the table is unusable; callers treat it as an internal failure.
constexpr std::int32_t kBroken = -3;

// Follows the base chain to the last array, or to the first owner that is not an array. Views cut
// from the same array thus arrive at one address and are checked against each other; holds under
// different bases are never compared.
std::uintptr_t base_address(PyObject* array, const Api& api) {
  PyObject* current = array;
  for (;;) {
    PyObject* base = as_array(current)->base;
    if (base == nullptr) return reinterpret_cast<std::uintptr_t>(current);
    if (!is_array(base, api)) return reinterpret_cast<std::uintptr_t>(base);
    current = base;
  }
}

// Builds the key from shape and strides. A (3, 4) float32 array with strides (16, 4) has high =
// 2*16 + 3*4 = 44, so its range is data to data + 48 and its divisor is 4. A reversed row of four
// with stride -4 has low = -12 and covers data - 12 to data + 4.
HoldKey hold_key(PyObject* object) {
  const ArrayObject* array = as_array(object);
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(array->data);
  bool empty = false;
  std::uint64_t stride_gcd = 0;
  std::intptr_t low = 0, high = 0;
  for (int axis = 0; axis < array->nd; ++axis) {
    const std::intptr_t extent = array->dimensions[axis];
    const std::intptr_t stride = array->strides[axis];
    if (extent == 0) empty = true;
    stride_gcd = std::gcd(stride_gcd, static_cast<std::uint64_t>(stride < 0 ? -stride : stride));
    // A negative stride reaches below the data pointer and a positive one above it, so the two
    // sums are kept apart. The last element lies extent - 1 steps away, not extent.
    if (extent > 0) (stride < 0 ? low : high) += (extent - 1) * stride;
  }
  if (array->nd == 0) stride_gcd = 1;
  // With no axes or no elements the range has zero length at the data pointer.
  if (array->nd == 0 || empty) return HoldKey{data, data, data, stride_gcd};
  const std::intptr_t size = element_size(array->descr);
  return HoldKey{data + low, data + high + size, data, stride_gcd};
}

// Ranges that do not meet cannot conflict. Otherwise elements can coincide only if the distance
// between the first elements is a multiple of the common step. x[::2] and x[1::2] of float32 have
// step 8 and distance 4, so both may be held. The test is conservative: the left and right halves
// of a four-column array have step 4 and distance 8, which counts as a conflict although they
// share nothing.
bool conflict(const HoldKey& a, const HoldKey& b) {
  if (!(a.start < b.end && b.start < a.end)) return false;
  const std::uint64_t step = std::gcd(a.stride_gcd, b.stride_gcd);
  const std::uintptr_t distance = a.data > b.data ? a.data - b.data : b.data - a.data;
  // A step of 0 means that every stride in both views is 0, so each has a single element address
  // and only equal addresses conflict. It also keeps the remainder from dividing by zero.
  return step == 0 ? distance == 0 : distance % step == 0;
}

// Runs body under the registry lock with the holds of the array's base. The base and key are
// worked out before locking, which keeps the calls into NumPy outside the lock.
template <typename Body>
auto with_table(void* state, PyObject* array, Body&& body) -> decltype(body(
    std::declval<KeyCounts&>(), std::declval<const HoldKey&>(), std::declval<RegistryTable&>(),
    std::uintptr_t{})) {
  auto& table = *static_cast<RegistryTable*>(state);
  const Api& api = numpy_array_api();
  const std::uintptr_t base = base_address(array, api);
  const HoldKey key = hold_key(array);
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.poisoned) VORELKAN_FAIL("the array hold registry is unusable after an earlier failure");
  try {
    // Indexing creates an empty entry for a base not seen before, so a body that adds no hold has
    // to call drop_if_empty.
    return body(table.bases[base], key, table, base);
  } catch (...) {
    // An exception may leave the counts half changed, so the table is marked unusable while the
    // lock is still held; later calls then fail instead of granting holds from doubtful counts.
    table.poisoned = true;
    throw;
  }
}

// Erasing the entry destroys the KeyCounts the caller has a reference to, so this must come after
// the last use of keys.
void drop_if_empty(RegistryTable& table, std::uintptr_t base) {
  auto found = table.bases.find(base);
  if (found != table.bases.end() && found->second.empty()) table.bases.erase(found);
}

// The entry points are called through the record, possibly by other modules'
// C code, so nothing may unwind out of them.
std::int32_t acquire_shared(void* state, PyObject* array) noexcept {
  try {
    return with_table(state, array, [](KeyCounts& keys, const HoldKey& key, RegistryTable& table,
                                       std::uintptr_t base) -> std::int32_t {
      auto found = keys.find(key);
      // A known key needs no scan: while it is held by readers, acquire_exclusive refuses every
      // conflicting writer. A count at the maximum is refused rather than overflowed.
      if (found != keys.end()) {
        if (found->second == kExclusive || found->second == kMaxShared) return kRefused;
        ++found->second;
        return kGranted;
      }
      // Only writers matter here, since readers may overlap freely.
      for (const auto& [other, count] : keys) {
        if (count == kExclusive && conflict(key, other)) {
          drop_if_empty(table, base);
          return kRefused;
        }
      }
      keys.emplace(key, 1);
      return kGranted;
    });
  } catch (...) {
    return kBroken;
  }
}

std::int32_t acquire_exclusive(void* state, PyObject* array) noexcept {
  // Tested before the registry is touched, so a read-only array gets its own code and leaves no
  // entry behind.
  if ((as_array(array)->flags & kFlagWriteable) == 0) return kNotWriteable;
  try {
    return with_table(state, array, [](KeyCounts& keys, const HoldKey& key, RegistryTable& table,
                                       std::uintptr_t base) -> std::int32_t {
      // Any hold refuses a writer, shared or exclusive. The equal key is looked up separately
      // because conflict is false for a zero-length range compared with itself.
      bool refused = keys.count(key) != 0;
      for (const auto& entry : keys) {
        if (refused) break;
        refused = conflict(key, entry.first);
      }
      if (refused) {
        drop_if_empty(table, base);
        return kRefused;
      }
      keys.emplace(key, kExclusive);
      return kGranted;
    });
  } catch (...) {
    return kBroken;
  }
}

// The hold is found again by recomputing the key, so the array's base, shape, strides and data
// pointer must be the same as when it was acquired. Releasing something not held throws inside
// with_table, which poisons the registry.
void release_hold(void* state, PyObject* array, bool exclusive) noexcept {
  try {
    with_table(state, array, [exclusive](KeyCounts& keys, const HoldKey& key, RegistryTable& table,
                                         std::uintptr_t base) {
      auto found = keys.find(key);
      const bool matches = found != keys.end() &&
                           (exclusive ? found->second == kExclusive : found->second > 0);
      if (!matches) {
        drop_if_empty(table, base);
        VORELKAN_FAIL("released an array hold that the registry does not hold");
      }
      // For a writer the short circuit skips the decrement and erases at once; for readers the
      // entry goes only when the count reaches 0.
      if (exclusive || --found->second == 0) keys.erase(found);
      drop_if_empty(table, base);
      return 0;
    });
  } catch (...) {
    // The diagnostic is written; the table now refuses all further work.
  }
}

void release_shared(void* state, PyObject* array) noexcept { release_hold(state, array, false); }
void release_exclusive(void* state, PyObject* array) noexcept { release_hold(state, array, true); }

// Capsule destructor. It frees the table before the record that points to it, and clears the error
// if the pointer cannot be fetched, because a destructor has no caller to report to.
void free_registry(PyObject* capsule) {
  auto* record =
      static_cast<HoldRegistry*>(PyCapsule_GetPointer(capsule, kHoldRegistryName));
  if (record == nullptr) {
    PyErr_Clear();
    return;
  }
  delete static_cast<RegistryTable*>(record->state);
  delete record;
}

py::OnceSlot<const HoldRegistry*> g_registry;

// Uses the registry already attached to the multiarray module, or creates and attaches one, so
// that every module looking there shares the same holds.
const HoldRegistry* find_or_publish_registry() {
  try {
    Ref module = import_multiarray();
    Ref existing = Ref::steal(PyObject_GetAttrString(module.get(), kHoldRegistryName));
    if (!existing) {
      // Only a missing attribute means that no registry exists yet; any other error is passed on
      // rather than hidden by publishing a second registry.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_pending();
      PyErr_Clear();
      auto* record = new HoldRegistry{1,       new RegistryTable, &acquire_shared, &acquire_exclusive,
                                      &release_shared, &release_exclusive};
      Ref capsule = Ref::steal(PyCapsule_New(record, kHoldRegistryName, &free_registry));
      // No capsule exists to own the record at this point, so it is freed by hand. Once the
      // capsule is made, its destructor does this, which is why the failure branch after it only
      // throws.
      if (!capsule) {
        delete static_cast<RegistryTable*>(record->state);
        delete record;
        py::throw_pending();
      }
      if (PyObject_SetAttrString(module.get(), kHoldRegistryName, capsule.get()) != 0) {
        py::throw_pending();
      }
      capsule.release();  // kept for the life of the process
      return record;
    }
    if (Py_TYPE(existing.get()) != &PyCapsule_Type) {
      py::throw_cast_failure(existing.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
    }
    auto* record =
        static_cast<const HoldRegistry*>(PyCapsule_GetPointer(existing.get(), kHoldRegistryName));
    if (record == nullptr) py::throw_pending();
    if (record->version < 1) {
      PyErr_Format(PyExc_TypeError,
                   "version %llu of the array hold registry is not supported by this array binding",
                   static_cast<unsigned long long>(record->version));
      py::throw_pending();
    }
    existing.release();  // kept for the life of the process
    return record;
  } catch (const py::ErrorAlreadySet&) {
    VORELKAN_FAIL("Interal borrow checking API error: " + py::describe_pending());
  }
}

// ---------------------------------------------------------------------------
// Result arrays.

struct BufferOwnerObject {
  PyObject ob_base;
  float* data;
  std::size_t count;
  std::size_t capacity;
  ReleaseFn release;
};

// The release routine is given the capacity, not the element count. The type is read before the
// object is freed, and its reference is dropped last because instances of a heap type own one.
void buffer_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
  if (owner->data != nullptr) owner->release(owner->data, owner->capacity);
  owner->data = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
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
    PyObject* type = PyType_FromSpec(&buffer_owner_spec);
    if (type == nullptr) {
      PyErr_WriteUnraisable(nullptr);
      VORELKAN_FAIL(std::string("Failed to create the ") + kBufferOwnerName + " type");
    }
    return reinterpret_cast<PyTypeObject*>(type);
  });
}

[[noreturn]] void fail_null_pointer() {
  // Reports a pending Python error first, so its details are not lost behind the plain failure
  // message.
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
  VORELKAN_FAIL("PyObject pointer is null");
}

// Gather in row-major index order, last axis fastest, each element read at
// its exact byte address (no alignment is assumed).
void gather(const StridedView& view, float* out) {
  const std::size_t rank = view.extents.size();
  if (rank == 0) {
    std::memcpy(out, view.data, sizeof(float));
    return;
  }
  const std::uint64_t inner = view.extents[rank - 1];
  const std::int64_t inner_stride = view.byte_strides[rank - 1];
  std::vector<std::uint64_t> index(rank, 0);
  const char* row = view.data;
  for (;;) {
    const char* element = row;
    for (std::uint64_t k = 0; k < inner; ++k, element += inner_stride) {
      std::memcpy(out++, element, sizeof(float));
    }
    // Advance the outer index like an odometer.
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      row += view.byte_strides[axis];
      if (++index[axis] < view.extents[axis]) break;
      // index[axis] now equals the extent, so this undoes exactly the steps taken along the axis
      // before the next outer one advances.
      row -= static_cast<std::int64_t>(index[axis]) * view.byte_strides[axis];
      index[axis] = 0;
    }
  }
}

// Tells whether the elements fill one gap-free stretch of memory in some axis order and direction.
// Sorted by stride size, each axis must step over exactly the elements of those before it: extents
// (4, 5) with strides (4, 16) pass as 4*1 and 4*4, while a row with stride 8 fails. Axes of length
// 1 are ignored because their stride is never used.
bool is_block(const StridedView& view) {
  const std::size_t rank = view.extents.size();
  std::vector<std::size_t> order(rank);
  std::iota(order.begin(), order.end(), 0);
  std::int64_t expected = sizeof(float);
  bool row_major = true;
  for (std::size_t axis = rank; axis-- > 0;) {
    if (view.byte_strides[axis] != expected) row_major = false;
    expected *= static_cast<std::int64_t>(view.extents[axis]);
  }
  if (row_major) return true;
  auto magnitude = [&](std::size_t axis) {
    const std::int64_t s = view.byte_strides[axis];
    // Negating after the cast to unsigned is defined even for the smallest 64-bit value.
    return s < 0 ? -static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return magnitude(a) < magnitude(b); });
  std::uint64_t product = 1;
  for (std::size_t axis : order) {
    if (view.extents[axis] != 1 && magnitude(axis) != sizeof(float) * product) return false;
    product *= view.extents[axis];
  }
  return true;
}

}  // namespace

const std::string& numpy_multiarray_name() {
  return g_multiarray_name.get(find_multiarray_name);
}

const Api& numpy_array_api() { return g_api.get(load_api); }

const HoldRegistry& hold_registry() { return *g_registry.get(find_or_publish_registry); }

// Gives nullopt for anything but a float32 array. The hold is taken only after these checks, so
// that result never leaves one behind.
std::optional<InputHold> extract_input_array(PyObject* input) {
  const Api& api = numpy_array_api();
  if (!is_array(input, api)) return std::nullopt;

  PyObject* descr_field = as_array(input)->descr;
  if (descr_field == nullptr) fail_null_pointer();
  Ref descr = Ref::borrow(descr_field);
  Ref float32 = Ref::steal(api.descr_from_type(kTypeFloat32));
  if (!float32) fail_null_pointer();
  if (descr.get() != float32.get() && !api.equiv_types(descr.get(), float32.get())) {
    return std::nullopt;
  }

  const HoldRegistry& registry = hold_registry();
  Ref array = Ref::borrow(input);
  const std::int32_t code = registry.acquire_shared(registry.state, input);
  if (code == kRefused) {
    VORELKAN_FAIL("the input array is already held: another module holds it for writing");
  }
  // The registry may have been published by another module, so every code other than kGranted is
  // treated as a failure.
  if (code != kGranted) {
    VORELKAN_FAIL("Unexpected return code " + std::to_string(code) +
                  " from borrow checking API");
  }
  return InputHold(std::move(array), &registry);
}

// Strides stay in bytes here, and data points into the array itself; nothing is copied.
StridedView view_input_array(const InputHold& hold) {
  const ArrayObject* array = as_array(hold.array());
  if (array->nd < 0 || static_cast<std::size_t>(array->nd) > kMaxAxes) {
    VORELKAN_FAIL("NumPy is expected to limit arrays to 32 or fewer dimensions; got " +
                  std::to_string(array->nd) +
                  ". Please report this as a bug in vorelkan's array binding.");
  }
  StridedView view{array->data, {}, {}};
  view.extents.assign(array->dimensions, array->dimensions + array->nd);
  view.byte_strides.assign(array->strides, array->strides + array->nd);
  return view;
}

std::size_t input_element_count(const InputHold& hold) {
  const ArrayObject* array = as_array(hold.array());
  // A rank out of range gives 0 here; view_input_array is the one that fails on it.
  if (array->nd < 0 || static_cast<std::size_t>(array->nd) > kMaxAxes) return 0;
  std::uint64_t extents[kMaxAxes];
  for (int axis = 0; axis < array->nd; ++axis) extents[axis] = static_cast<std::uint64_t>(array->dimensions[axis]);
  return checked_element_count(extents, static_cast<std::size_t>(array->nd), sizeof(float));
}

// Storage is reused only when its size matches the element count exactly; otherwise a new buffer
// is made. Image strides count elements, not bytes.
Image copy_to_image(const StridedView& view, FloatBuffer storage) {
  const std::size_t rank = view.extents.size();
  Image image;
  image.extents = view.extents;
  const std::size_t count = checked_element_count(view.extents.data(), rank, sizeof(float));
  image.buffer = storage.data() != nullptr && storage.size() == count
                     ? std::move(storage)
                     : FloatBuffer::uninitialized(count);
  image.strides.assign(rank, 0);

  auto row_major = [&] {
    // Extents (4, 5, 3) give strides (15, 3, 1); an empty image gets 0 for every axis.
    std::int64_t step = count == 0 ? 0 : 1;
    for (std::size_t axis = rank; axis-- > 0;) {
      image.strides[axis] = step;
      step *= static_cast<std::int64_t>(view.extents[axis]);
    }
  };
  if (count == 0) {
    row_major();
    return image;
  }
  if (is_block(view)) {
    // One memory copy from the lowest address; the image keeps the view's
    // layout, reversed and permuted axes included.
    const char* lowest = view.data;
    // Each reversed axis moves the lowest address down by its full reach. Five floats with stride
    // -4 start at data - 16, which gives image stride -1 and origin 4.
    for (std::size_t axis = 0; axis < rank; ++axis) {
      if (view.byte_strides[axis] < 0 && view.extents[axis] > 1) {
        lowest += static_cast<std::int64_t>(view.extents[axis] - 1) * view.byte_strides[axis];
      }
    }
    std::memcpy(image.buffer.data(), lowest, count * sizeof(float));
    for (std::size_t axis = 0; axis < rank; ++axis) {
      image.strides[axis] = view.byte_strides[axis] / static_cast<std::int64_t>(sizeof(float));
    }
    image.origin = (view.data - lowest) / static_cast<std::ptrdiff_t>(sizeof(float));
    return image;
  }
  gather(view, image.buffer.data());
  row_major();
  return image;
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
  Ref owner = Ref::steal(alloc(owner_type, 0));
  if (!owner) VORELKAN_FAIL("Failed to create slice container: " + py::describe_pending());
  auto* fields = reinterpret_cast<BufferOwnerObject*>(owner.get());
  // Size, capacity and release routine are read before release() gives the memory up. Until data
  // is set the owner's pointer is null, as allocation zero-fills it, so destroying the owner early
  // frees nothing.
  fields->count = image.buffer.size();
  fields->capacity = image.buffer.capacity();
  fields->release = image.buffer.release_routine();
  fields->data = image.buffer.release();

  PyObject* descr = api.descr_from_type(kTypeFloat32);
  if (descr == nullptr) fail_null_pointer();
  // This call takes over the descriptor reference, even on failure, so descr is not released here.
  // The first element sits at origin, which need not be the start of the buffer when axes are
  // reversed. If the call fails, owner still frees the memory.
  Ref array = Ref::steal(api.new_from_descr(api.array_type, descr, static_cast<int>(rank), dims,
                                            strides, fields->data + image.origin, kFlagWriteable,
                                            nullptr));
  if (!array) fail_null_pointer();
  // The array takes over our reference to the owner, also when this fails.
  if (api.set_base_object(array.get(), owner.release()) != 0) {
    VORELKAN_FAIL("could not attach the result's buffer owner: " + py::describe_pending());
  }
  return array;
}

}  // namespace vorelkan::numpy
