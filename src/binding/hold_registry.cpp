#include "binding/hold_registry.hpp"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
#include <utility>
#include <unordered_map>

#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/failure.hpp"
#include "core/fork_safety.hpp"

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
// chain of bases behind it, changed in between.  A shared hold that one of
// this module's calls took also names the thread of that call: a forked
// child, which has none of the parent's other threads, drops such holds.
struct Taken {
  std::uintptr_t base;
  HoldKey key;
  bool exclusive;
  bool by_call = false;
  std::thread::id thread{};
  bool same_hold(const Taken& other) const noexcept {
    return base == other.base && key == other.key && exclusive == other.exclusive;
  }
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
// Outcomes of the table's work that are reported once its mutex is free:
// the table was already unusable, or a release found nothing to give back.
constexpr std::int32_t kUnusable = -100;
constexpr std::int32_t kNotHeld = -101;

// The object a memoryview exports (borrowed: the memoryview holds it), or
// null when there is none to be had: the memoryview was released, or it
// exports bare memory.  The entry points run with the interpreter lock held
// but may be called by other modules' C code at any point, so an error that
// is pending then is kept as it was.
PyObject* exported_object(PyObject* memoryview) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* exported = py::call(PyObject_GetAttrString, memoryview, "obj");
  if (exported == nullptr) py::call(PyErr_Clear);
  py::call(PyErr_Restore, type, value, traceback);
  if (exported == nullptr) return nullptr;
  py::decref(exported);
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
    PyObject* base = nullptr;
    {
      // Read as the array's own state (see hold_key); the base it names is
      // set once, when the array is made, and lives as long as the array.
      py::CriticalSection section(current);
      base = as_array(current)->base;
    }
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

// Any valid array may have strides whose products with the extents leave
// the address space (an empty array, or strides made up with as_strided), so
// the arithmetic is unsigned and checked; a range that cannot be expressed
// becomes the whole address space, which may only add conflicts.
HoldKey hold_key(PyObject* object) {
  // The fields are read as one state, inside the array's critical section:
  // the entry points may be given any array, and on a free-threaded
  // interpreter other threads run meanwhile.  Nothing here calls into Python.
  py::CriticalSection section(object);
  const ArrayObject* array = as_array(object);
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(array->data);
  const auto size = static_cast<std::uint64_t>(element_size(array->descr));
  bool empty = false;
  std::uint64_t stride_gcd = 0;
  for (int axis = 0; axis < array->nd; ++axis) {
    const std::int64_t stride = array->strides[axis];
    if (array->dimensions[axis] == 0) empty = true;
    const std::uint64_t magnitude =
        stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
    stride_gcd = std::gcd(stride_gcd, magnitude);
  }
  if (array->nd == 0) stride_gcd = 1;
  if (array->nd == 0 || empty) return HoldKey{data, data, data, stride_gcd, size};
  std::uint64_t below = 0, above = 0;  // bytes before and after the data pointer
  bool whole = false;
  for (int axis = 0; axis < array->nd; ++axis) {
    const std::int64_t stride = array->strides[axis];
    const std::uint64_t magnitude =
        stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
    std::uint64_t span = 0;
    std::uint64_t& side = stride < 0 ? below : above;
    whole |= __builtin_mul_overflow(static_cast<std::uint64_t>(array->dimensions[axis]) - 1, magnitude, &span);
    whole |= __builtin_add_overflow(side, span, &side);
  }
  std::uintptr_t start = 0, end = 0;
  whole |= __builtin_sub_overflow(data, below, &start);
  whole |= __builtin_add_overflow(data, above, &end);
  whole |= __builtin_add_overflow(end, size, &end);
  if (whole) return HoldKey{0, UINTPTR_MAX, data, stride_gcd, size};
  return HoldKey{start, end, data, stride_gcd, size};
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

// Runs `body` on the table under its mutex.  Nothing under the mutex writes
// a diagnostic (which lets go of the interpreter lock) or fails: the callers
// report kUnusable and kNotHeld once the mutex is free.
template <typename Body>
std::int32_t with_table(void* state, PyObject* array, Body&& body) {
  auto& table = *static_cast<RegistryTable*>(state);
  const Api& api = numpy_array_api();
  const std::uintptr_t base = base_address(array, api);
  const HoldKey key = hold_key(array);
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.poisoned) return kUnusable;
  try {
    const std::int32_t code = body(table, base, key);
    if (code == kNotHeld) table.poisoned = true;
    return code;
  } catch (...) {
    table.poisoned = true;
    throw;
  }
}

[[noreturn]] void report_unusable() {
  VORELKAN_FAIL("the array hold registry is unusable after an earlier failure");
}

void drop_if_empty(RegistryTable& table, std::uintptr_t base) {
  auto found = table.bases.find(base);
  if (found != table.bases.end() && found->second.empty()) table.bases.erase(found);
}

// Whether a key that is not in the table conflicts with one that is and
// whose count `blocks`.  Keys are compared across every base: arrays over the
// same bytes may lead to different owners (an array made from another's
// DLPack capsule, array interface or buffer export), and their ranges are
// addresses in the one address space all the same.
template <typename Blocks>
bool conflicts_anywhere(const RegistryTable& table, const HoldKey& key, Blocks&& blocks) {
  for (const auto& [base, keys] : table.bases) {
    for (const auto& [other, count] : keys) {
      if (blocks(count) && conflict(key, other)) return true;
    }
  }
  return false;
}

std::int32_t take_shared(RegistryTable& table, PyObject* array, std::uintptr_t base,
                         const HoldKey& key, bool by_call) {
  KeyCounts& keys = table.bases[base];
  auto found = keys.find(key);
  if (found != keys.end()) {
    if (found->second == kExclusive || found->second == kMaxShared) return kRefused;
  } else if (conflicts_anywhere(table, key, [](std::int64_t count) { return count == kExclusive; })) {
    drop_if_empty(table, base);
    return kRefused;
  }
  Taken taken{base, key, false};
  if (by_call) {
    taken.by_call = true;
    taken.thread = std::this_thread::get_id();
  }
  table.taken.emplace(array, taken);
  if (found != keys.end()) {
    ++found->second;
  } else {
    keys.emplace(key, 1);
  }
  return kGranted;
}

std::int32_t acquire(void* state, PyObject* array, bool by_call) noexcept {
  try {
    const std::int32_t code = with_table(
        state, array, [array, by_call](RegistryTable& table, std::uintptr_t base, const HoldKey& key) {
          return take_shared(table, array, base, key, by_call);
        });
    if (code == kUnusable) report_unusable();
    return code;
  } catch (...) {
    return kBroken;
  }
}

// The entry points are called through the record, possibly by other modules'
// C code, so no failure may unwind out of them.
std::int32_t acquire_shared(void* state, PyObject* array) noexcept {
  return acquire(state, array, false);
}

std::int32_t acquire_exclusive(void* state, PyObject* array) noexcept {
  if ((as_array(array)->flags & kFlagWriteable) == 0) return kNotWriteable;
  try {
    const std::int32_t code = with_table(state, array, [array](RegistryTable& table, std::uintptr_t base,
                                                               const HoldKey& key) -> std::int32_t {
      KeyCounts& keys = table.bases[base];
      if (keys.count(key) != 0 ||
          conflicts_anywhere(table, key, [](std::int64_t) { return true; })) {
        drop_if_empty(table, base);
        return kRefused;
      }
      table.taken.emplace(array, Taken{base, key, true});
      keys.emplace(key, kExclusive);
      return kGranted;
    });
    if (code == kUnusable) report_unusable();
    return code;
  } catch (...) {
    return kBroken;
  }
}

// Gives back one count of the hold; kNotHeld when the table lacks it.
std::int32_t give_back(RegistryTable& table, std::uintptr_t base, const HoldKey& key, bool exclusive) {
  auto keys = table.bases.find(base);
  if (keys == table.bases.end()) return kNotHeld;
  auto found = keys->second.find(key);
  const bool matches = found != keys->second.end() &&
                       (exclusive ? found->second == kExclusive : found->second > 0);
  if (!matches) {
    drop_if_empty(table, base);
    return kNotHeld;
  }
  if (exclusive || --found->second == 0) keys->second.erase(found);
  drop_if_empty(table, base);
  return kGranted;
}

// Gives back a hold through `array`: what this object took, the hold on the
// memory it describes now first (an array's memory moves when it is resized,
// and the hold it took stays where the memory was).  Only when this object
// took nothing: a hold on the memory it describes now that another object
// over that memory took, whose record goes with it, so that it cannot stay
// behind and be taken later by another object at that address; but never the
// hold of one of this module's calls, which only that call gives back.
void release_hold(void* state, PyObject* array, bool exclusive) noexcept {
  try {
    const std::int32_t code = with_table(
        state, array,
        [array, exclusive](RegistryTable& table, std::uintptr_t base_now, const HoldKey& key_now) {
          const Taken now{base_now, key_now, exclusive};
          auto chosen = table.taken.end();
          auto [first, last] = table.taken.equal_range(array);
          for (auto it = first; it != last; ++it) {
            if (it->second.exclusive != exclusive) continue;
            if (chosen == table.taken.end() || it->second.same_hold(now)) chosen = it;
            if (it->second.same_hold(now)) break;
          }
          if (chosen == table.taken.end()) {
            for (auto it = table.taken.begin(); it != table.taken.end(); ++it) {
              if (!it->second.by_call && it->second.same_hold(now)) {
                chosen = it;
                break;
              }
            }
          }
          if (chosen == table.taken.end()) return kNotHeld;
          const Taken taken = chosen->second;
          table.taken.erase(chosen);
          return give_back(table, taken.base, taken.key, exclusive);
        });
    if (code == kUnusable) report_unusable();
    if (code == kNotHeld) VORELKAN_FAIL("released an array hold that the registry does not hold");
  } catch (...) {
    // The diagnostic is written; the table now refuses all further work.
  }
}

void release_shared(void* state, PyObject* array) noexcept { release_hold(state, array, false); }
void release_exclusive(void* state, PyObject* array) noexcept { release_hold(state, array, true); }

// This module's own table, once it has made and published one.
RegistryTable* g_own_table = nullptr;

// A fork copies the table as it is, with the holds of the calls that other
// threads are running; those threads do not exist in the child, so it gives
// their holds back at once.  The mutex is held across the fork so that the
// table is not copied half-updated.
std::mutex& own_table_mutex() { return g_own_table->mutex; }

void table_in_child() {
  RegistryTable* table = g_own_table;
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = table->taken.begin(); it != table->taken.end();) {
    if (it->second.by_call && it->second.thread != self) {
      if (give_back(*table, it->second.base, it->second.key, false) == kNotHeld) table->poisoned = true;
      it = table->taken.erase(it);
    } else {
      ++it;
    }
  }
}

void free_registry(PyObject* capsule) {
  auto* record =
      static_cast<HoldRegistry*>(py::call(PyCapsule_GetPointer, capsule, kHoldRegistryName));
  if (record == nullptr) {
    py::call(PyErr_Clear);
    return;
  }
  delete static_cast<RegistryTable*>(record->state);
  delete record;
}

py::OnceSlot<const HoldRegistry*> g_registry;

const HoldRegistry* find_or_publish_registry() {
  try {
    Ref module = import_multiarray();
    Ref existing = Ref::steal(py::call(PyObject_GetAttrString, module.get(), kHoldRegistryName));
    if (!existing) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_pending();
      py::call(PyErr_Clear);
      auto* record = new HoldRegistry{1,       new RegistryTable, &acquire_shared, &acquire_exclusive,
                                      &release_shared, &release_exclusive};
      Ref capsule = Ref::steal(py::call(PyCapsule_New, static_cast<void*>(record), kHoldRegistryName,
                                        &free_registry));
      if (!capsule) {
        delete static_cast<RegistryTable*>(record->state);
        delete record;
        py::throw_pending();
      }
      if (py::call(PyObject_SetAttrString, module.get(), kHoldRegistryName, capsule.get()) != 0) {
        py::throw_pending();
      }
      capsule.release();  // kept for the life of the process
      // Made once per process: the slot stores this record for good.
      g_own_table = static_cast<RegistryTable*>(record->state);
      hold_across_forks<&own_table_mutex, &table_in_child>();
      return record;
    }
    if (Py_TYPE(existing.get()) != &PyCapsule_Type) {
      py::throw_cast_failure(existing.get(), reinterpret_cast<PyObject*>(&PyCapsule_Type));
    }
    auto* record =
        static_cast<const HoldRegistry*>(py::call(PyCapsule_GetPointer, existing.get(), kHoldRegistryName));
    if (record == nullptr) py::throw_pending();
    if (record->version < 1) {
      py::call(PyErr_Format, PyExc_TypeError,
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
        py::call(PyErr_Format, PyExc_TypeError, "the array hold registry record has no %s entry point",
                 name);
        py::throw_pending();
      }
    }
    existing.release();  // kept for the life of the process
    return record;
  } catch (const py::ErrorAlreadySet&) {
    // The text, misspelling included, is part of the module's interface:
    // callers match on it, so it is not to be corrected.
    VORELKAN_FAIL("Interal borrow checking API error: " + py::describe_pending());
  }
}

}  // namespace

const HoldRegistry& hold_registry() { return *g_registry.get(find_or_publish_registry); }

std::int32_t acquire_for_call(const HoldRegistry& registry, PyObject* array) {
  if (registry.acquire_shared == &acquire_shared) return acquire(registry.state, array, true);
  return py::call(registry.acquire_shared, registry.state, array);
}

}  // namespace vorelkan::numpy
