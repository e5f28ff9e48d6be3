#include "binding/hold_registry.hpp"

#include <mutex>
#include <numeric>
#include <unordered_map>

#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/failure.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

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

struct RegistryTable {
  std::mutex mutex;
  bool poisoned = false;
  std::unordered_map<std::uintptr_t, KeyCounts> bases;
};

constexpr std::int64_t kExclusive = -1;
constexpr std::int64_t kMaxShared = 0x7fffffffffffffffll;
constexpr std::int32_t kGranted = kHoldGranted;
constexpr std::int32_t kRefused = kHoldRefused;
constexpr std::int32_t kNotWriteable = kHoldNotWriteable;
// Returned once the table is unusable; callers treat it as an internal failure.
constexpr std::int32_t kBroken = -3;

std::uintptr_t base_address(PyObject* array, const Api& api) {
  PyObject* current = array;
  for (;;) {
    PyObject* base = as_array(current)->base;
    if (base == nullptr) return reinterpret_cast<std::uintptr_t>(current);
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
  if (array->nd == 0 || empty) return HoldKey{data, data, data, stride_gcd};
  const std::intptr_t size = element_size(array->descr);
  return HoldKey{data + low, data + high + size, data, stride_gcd};
}

bool conflict(const HoldKey& a, const HoldKey& b) {
  if (!(a.start < b.end && b.start < a.end)) return false;
  const std::uint64_t step = std::gcd(a.stride_gcd, b.stride_gcd);
  const std::uintptr_t distance = a.data > b.data ? a.data - b.data : b.data - a.data;
  return step == 0 ? distance == 0 : distance % step == 0;
}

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
    return body(table.bases[base], key, table, base);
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
    return with_table(state, array, [](KeyCounts& keys, const HoldKey& key, RegistryTable& table,
                                       std::uintptr_t base) -> std::int32_t {
      auto found = keys.find(key);
      if (found != keys.end()) {
        if (found->second == kExclusive || found->second == kMaxShared) return kRefused;
        ++found->second;
        return kGranted;
      }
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
  if ((as_array(array)->flags & kFlagWriteable) == 0) return kNotWriteable;
  try {
    return with_table(state, array, [](KeyCounts& keys, const HoldKey& key, RegistryTable& table,
                                       std::uintptr_t base) -> std::int32_t {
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
    existing.release();  // kept for the life of the process
    return record;
  } catch (const py::ErrorAlreadySet&) {
    VORELKAN_FAIL("Interal borrow checking API error: " + py::describe_pending());
  }
}

}  // namespace

const HoldRegistry& hold_registry() { return *g_registry.get(find_or_publish_registry); }

}  // namespace vorelkan::numpy
