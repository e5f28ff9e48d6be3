#include "binding/hold_registry.hpp"

#include <mutex>
#include <numeric>
#include <utility>
#include <unordered_map>

#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/failure.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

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

struct HoldKeyHash {
  std::size_t operator()(const HoldKey& key) const noexcept {
    std::size_t hash = key.start;
    for (std::uint64_t part :
         {std::uint64_t{key.end}, std::uint64_t{key.data}, key.stride_gcd, key.element_size}) {
      hash ^= static_cast<std::size_t>(part) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};

using KeyCounts = std::unordered_map<HoldKey, std::int64_t, HoldKeyHash>;

// What a granted acquire took, remembered under the object it was asked for,
// so that giving it back gives back exactly that even if the object, or the
// chain of bases behind it, changed in between.
struct Taken {
  std::uintptr_t base;
  HoldKey key;
  bool exclusive;
};

struct RegistryTable {
  std::mutex mutex;
  bool poisoned = false;
  std::unordered_map<std::uintptr_t, KeyCounts> bases;
  // Keyed by address only; the objects are never dereferenced through it.
  std::unordered_multimap<const PyObject*, Taken> taken;
};

constexpr std::int64_t kExclusive = -1;
constexpr std::int64_t kMaxShared = 0x7fffffffffffffffll;
constexpr std::int32_t kGranted = kHoldGranted;
constexpr std::int32_t kRefused = kHoldRefused;
constexpr std::int32_t kNotWriteable = kHoldNotWriteable;
// Returned once the table is unusable; callers treat it as an internal failure.
constexpr std::int32_t kBroken = -3;

// The object a memoryview exports (borrowed: the memoryview holds it), or
// null when there is none to be had: the memoryview was released, or it
// exports bare memory.  The entry points run with the interpreter lock held
// but may be called by other modules' C code at any point, so an error that
// is pending then is kept as it was.
PyObject* exported_object(PyObject* memoryview) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* exported = PyObject_GetAttrString(memoryview, "obj");
  if (exported == nullptr) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (exported == nullptr) return nullptr;
  Py_DECREF(exported);
  return exported == Py_None ? nullptr : exported;
}

// The address of the object that finally owns an array's memory: the walk
// follows bases while they are arrays.  A memoryview owns nothing: each
// np.frombuffer call makes one of its own, so two arrays of one bytearray
// would otherwise be keyed apart and never conflict.  The walk goes on to the
// object that the memoryview exports (and on along that object's bases, when
// it is an array).
std::uintptr_t base_address(PyObject* array, const Api& api) {
  PyObject* current = array;
  for (;;) {
    PyObject* base = as_array(current)->base;
    if (base == nullptr) return reinterpret_cast<std::uintptr_t>(current);
    while (Py_TYPE(base) == &PyMemoryView_Type) {
      PyObject* exported = exported_object(base);
      if (exported == nullptr) break;
      base = exported;
    }
    if (!is_array(base, api)) return reinterpret_cast<std::uintptr_t>(base);
    current = base;
  }
}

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
    if (extent > 0) (stride < 0 ? low : high) += (extent - 1) * stride;
  }
  if (array->nd == 0) stride_gcd = 1;
  const std::intptr_t size = element_size(array->descr);
  if (array->nd == 0 || empty) {
    return HoldKey{data, data, data, stride_gcd, static_cast<std::uint64_t>(size)};
  }
  return HoldKey{data + low, data + high + size, data, stride_gcd,
                 static_cast<std::uint64_t>(size)};
}

// Whether two keys may share a byte.  Within overlapping ranges, an element
// of `a` starts at some p and one of `b` at some q with p - q congruent to
// the distance of their data pointers modulo the gcd of their strides' gcds;
// they share a byte when p - q lies strictly between -a.element_size and
// b.element_size.  So elements that straddle (4-byte elements 2 bytes apart)
// conflict, and elements that interleave without touching (every even and
// every odd float32) do not.  Equal residues always conflict.
bool conflict(const HoldKey& a, const HoldKey& b) {
  if (!(a.start < b.end && b.start < a.end)) return false;
  const std::uint64_t step = std::gcd(a.stride_gcd, b.stride_gcd);
  if (step == 0) return true;  // every element of each at its data pointer
  const std::uint64_t residue =
      a.data >= b.data ? (a.data - b.data) % step : (step - (b.data - a.data) % step) % step;
  return residue == 0 || residue < b.element_size || step - residue < a.element_size;
}

template <typename Body>
auto with_table(void* state, PyObject* array, Body&& body)
    -> decltype(body(std::declval<RegistryTable&>(), std::uintptr_t{},
                     std::declval<const HoldKey&>())) {
  auto& table = *static_cast<RegistryTable*>(state);
  const Api& api = numpy_array_api();
  const std::uintptr_t base = base_address(array, api);
  const HoldKey key = hold_key(array);
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.poisoned) VORELKAN_FAIL("the array hold registry is unusable after an earlier failure");
  try {
    return body(table, base, key);
  } catch (...) {
    table.poisoned = true;
    throw;
  }
}

void drop_if_empty(RegistryTable& table, std::uintptr_t base) {
  auto found = table.bases.find(base);
  if (found != table.bases.end() && found->second.empty()) table.bases.erase(found);
}

// The entry points are called through the record, possibly by other modules'
// C code, so nothing may unwind out of them.
std::int32_t acquire_shared(void* state, PyObject* array) noexcept {
  try {
    return with_table(state, array, [array](RegistryTable& table, std::uintptr_t base,
                                            const HoldKey& key) -> std::int32_t {
      KeyCounts& keys = table.bases[base];
      auto found = keys.find(key);
      if (found != keys.end()) {
        if (found->second == kExclusive || found->second == kMaxShared) return kRefused;
        table.taken.emplace(array, Taken{base, key, false});
        ++found->second;
        return kGranted;
      }
      for (const auto& [other, count] : keys) {
        if (count == kExclusive && conflict(key, other)) {
          drop_if_empty(table, base);
          return kRefused;
        }
      }
      table.taken.emplace(array, Taken{base, key, false});
      keys.emplace(key, 1);
      return kGranted;
    });
  } catch (...) {
    return kBroken;
  }
}

std::int32_t acquire_exclusive(void* state, PyObject* array) noexcept {
  if ((as_array(array)->flags & kFlagWriteable) == 0) return kNotWriteable;
  try {
    return with_table(state, array, [array](RegistryTable& table, std::uintptr_t base,
                                            const HoldKey& key) -> std::int32_t {
      KeyCounts& keys = table.bases[base];
      bool refused = keys.count(key) != 0;
      for (const auto& entry : keys) {
        if (refused) break;
        refused = conflict(key, entry.first);
      }
      if (refused) {
        drop_if_empty(table, base);
        return kRefused;
      }
      table.taken.emplace(array, Taken{base, key, true});
      keys.emplace(key, kExclusive);
      return kGranted;
    });
  } catch (...) {
    return kBroken;
  }
}

// Gives back what an acquire for this object took: the one that matches the
// object's key as it is now when there is one, else the one remembered (the
// object changed since).  An object that never acquired anything gives back
// its key as it is now, so a hold taken through one array object can still be
// given back through another that describes the same memory.
void release_hold(void* state, PyObject* array, bool exclusive) noexcept {
  try {
    with_table(state, array, [array, exclusive](RegistryTable& table, std::uintptr_t base_now,
                                                const HoldKey& key_now) {
      std::uintptr_t base = base_now;
      HoldKey key = key_now;
      auto [first, last] = table.taken.equal_range(array);
      auto chosen = table.taken.end();
      for (auto it = first; it != last; ++it) {
        if (it->second.exclusive != exclusive) continue;
        if (chosen == table.taken.end()) chosen = it;
        if (it->second.base == base_now && it->second.key == key_now) {
          chosen = it;
          break;
        }
      }
      if (chosen != table.taken.end()) {
        base = chosen->second.base;
        key = chosen->second.key;
        table.taken.erase(chosen);
      }
      KeyCounts& keys = table.bases[base];
      auto found = keys.find(key);
      const bool matches = found != keys.end() &&
                           (exclusive ? found->second == kExclusive : found->second > 0);
      if (!matches) {
        drop_if_empty(table, base);
        VORELKAN_FAIL("released an array hold that the registry does not hold");
      }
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

const HoldRegistry* find_or_publish_registry() {
  try {
    Ref module = import_multiarray();
    Ref existing = Ref::steal(PyObject_GetAttrString(module.get(), kHoldRegistryName));
    if (!existing) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_pending();
      PyErr_Clear();
      auto* record = new HoldRegistry{1,       new RegistryTable, &acquire_shared, &acquire_exclusive,
                                      &release_shared, &release_exclusive};
      Ref capsule = Ref::steal(PyCapsule_New(record, kHoldRegistryName, &free_registry));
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
    // A record of another module's is used only through its entry points,
    // so each must be there; the state is theirs and may be anything.
    const std::pair<const void*, const char*> entry_points[] = {
        {reinterpret_cast<const void*>(record->acquire_shared), "acquire_shared"},
        {reinterpret_cast<const void*>(record->acquire_exclusive), "acquire_exclusive"},
        {reinterpret_cast<const void*>(record->release_shared), "release_shared"},
        {reinterpret_cast<const void*>(record->release_exclusive), "release_exclusive"},
    };
    for (const auto& [pointer, name] : entry_points) {
      if (pointer == nullptr) {
        PyErr_Format(PyExc_TypeError, "the array hold registry record has no %s entry point", name);
        py::throw_pending();
      }
    }
    existing.release();  // kept for the life of the process
    return record;
  } catch (const py::ErrorAlreadySet&) {
    VORELKAN_FAIL("Interal borrow checking API error: " + py::describe_pending());
  }
}

}  // namespace

const HoldRegistry& hold_registry() { return *g_registry.get(find_or_publish_registry); }

}  // namespace vorelkan::numpy
