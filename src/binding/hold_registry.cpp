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
#include "binding/intake.hpp"
#include "binding/numpy_api.hpp"
#include "binding/once_slot.hpp"
#include "core/failure.hpp"
#include "core/fork_safety.hpp"

namespace vorelkan::numpy {
namespace {

using py::Ref;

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
std::int32_t with_table(void* state, Body&& body) {
  auto& table = *static_cast<RegistryTable*>(state);
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.poisoned) return kUnusable;
  try {
    const std::int32_t code = body(table);
    if (code == kNotHeld) table.poisoned = true;
    return code;
  } catch (...) {
    table.poisoned = true;
    throw;
  }
}

// An array as the entry points see it: its fields, and its owner by the
// same walk as a call's intake.
struct Asked {
  ArrayFields fields;
  std::uintptr_t owner;
  HoldKey key;
};
Asked asked(PyObject* array) {
  Asked seen{read_fields(array), 0, {}};
  seen.owner = walk_bases(array, seen.fields, Pin::no).owner;
  seen.key = hold_key(seen.fields);
  return seen;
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

// An acquire's code, once the mutex is free.
std::int32_t acquired(std::int32_t code) {
  if (code == kUnusable) report_unusable();
  return code;
}

// The entry points are called through the record, possibly by other modules'
// C code, so no failure may unwind out of them.
std::int32_t acquire_shared(void* state, PyObject* array) noexcept {
  try {
    const Asked seen = asked(array);
    return acquired(with_table(state, [&](RegistryTable& table) {
      return take_shared(table, array, seen.owner, seen.key, false);
    }));
  } catch (...) {
    return kBroken;
  }
}

std::int32_t acquire_exclusive(void* state, PyObject* array) noexcept {
  try {
    const Asked seen = asked(array);
    if ((seen.fields.flags & kFlagWriteable) == 0) return kNotWriteable;
    return acquired(with_table(state, [&](RegistryTable& table) -> std::int32_t {
      KeyCounts& keys = table.bases[seen.owner];
      if (keys.count(seen.key) != 0 ||
          conflicts_anywhere(table, seen.key, [](std::int64_t) { return true; })) {
        drop_if_empty(table, seen.owner);
        return kRefused;
      }
      table.taken.emplace(array, Taken{seen.owner, seen.key, true});
      keys.emplace(seen.key, kExclusive);
      return kGranted;
    }));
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

// Gives back the hold of a record and forgets the record.
std::int32_t give_back(RegistryTable& table, std::unordered_multimap<const PyObject*, Taken>::iterator record) {
  if (record == table.taken.end()) return kNotHeld;
  const Taken taken = record->second;
  table.taken.erase(record);
  return give_back(table, taken.base, taken.key, taken.exclusive);
}

// A release's code, once the mutex is free.
void released(std::int32_t code) {
  if (code == kUnusable) report_unusable();
  if (code == kNotHeld) VORELKAN_FAIL("released an array hold that the registry does not hold");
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
    const Asked seen = asked(array);
    released(with_table(state, [&](RegistryTable& table) {
      const Taken now{seen.owner, seen.key, exclusive};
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
      return give_back(table, chosen);
    }));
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

std::int32_t acquire_for_call(const HoldRegistry& registry, PyObject* view, std::uintptr_t owner,
                              const HoldKey& key) {
  if (registry.acquire_shared != &acquire_shared) {
    return py::call(registry.acquire_shared, registry.state, view);
  }
  try {
    return acquired(with_table(registry.state, [&](RegistryTable& table) {
      return take_shared(table, view, owner, key, true);
    }));
  } catch (...) {
    return kBroken;
  }
}

void release_for_call(const HoldRegistry& registry, PyObject* view) noexcept {
  if (registry.release_shared != &release_shared) {
    py::call(registry.release_shared, registry.state, view);
    return;
  }
  // The call's record is the one under its private view: no other object
  // gives it back.
  try {
    released(with_table(registry.state, [view](RegistryTable& table) {
      auto [first, last] = table.taken.equal_range(view);
      for (auto it = first; it != last; ++it) {
        if (it->second.by_call) return give_back(table, it);
      }
      return kNotHeld;
    }));
  } catch (...) {
    // The diagnostic is written; the table now refuses all further work.
  }
}

}  // namespace vorelkan::numpy
