#include "binding/python_ref.hpp"

#include <pthread.h>

#include <cstdio>
#include <new>

#include "core/failure.hpp"

namespace vorelkan::py {

void ensure_error_set() {
  // The interpreter's own text for this case, and part of the module's
  // interface: callers match on it.
  if (PyErr_Occurred() == nullptr) {
    call(PyErr_SetString, PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

void throw_pending() {
  ensure_error_set();
  throw ErrorAlreadySet{};
}

int& released_depth() noexcept {
  static thread_local int depth = 0;
  return depth;
}

void restore_thread(PyThreadState* state) noexcept { call(PyEval_RestoreThread, state); }

void check_signals() {
  if (call(PyErr_CheckSignals) != 0) throw_pending();
}

namespace {

// The UTF-8 text of a str (new reference, possibly null); false, with the
// error cleared, when there is none.
bool utf8_of(Ref text, std::string& out) {
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  if (text && PyUnicode_Check(text.get())) utf8 = call(PyUnicode_AsUTF8AndSize, text.get(), &size);
  if (utf8 == nullptr) {
    call(PyErr_Clear);
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool str_of(PyObject* object, std::string& out) {
  return utf8_of(Ref::steal(call(PyObject_Str, object)), out);
}

bool qualname_of(PyObject* type, std::string& out) {
  return utf8_of(Ref::steal(call(PyObject_GetAttrString, type, "__qualname__")), out);
}

// Every slot of the process, and the fork handlers that keep them usable in
// a child.  The list's mutex is constant-initialised, so slots constructed
// from any translation unit's static initialisation can link themselves in.
struct OnceSlotForks {
  static inline std::mutex list_mutex;
  static inline OnceSlotBase* slots = nullptr;
  static inline std::once_flag registered;

  static void link(OnceSlotBase* slot) noexcept {
    std::call_once(registered, [] { pthread_atfork(&before, &in_parent, &in_child); });
    std::lock_guard<std::mutex> lock(list_mutex);
    slot->next_ = slots;
    slots = slot;
  }

  // No slot mutex is held across anything that waits (the maker runs with
  // none held), so taking them all here cannot deadlock.
  static void before() noexcept {
    list_mutex.lock();
    for (OnceSlotBase* slot = slots; slot != nullptr; slot = slot->next_) slot->mutex_.lock();
  }

  static void in_parent() noexcept {
    for (OnceSlotBase* slot = slots; slot != nullptr; slot = slot->next_) slot->mutex_.unlock();
    list_mutex.unlock();
  }

  // The mutexes are let go as in the parent, as every process-wide mutex
  // is (core/fork_safety.hpp).  A condition variable is held by nobody but
  // may carry the state of waiters that do not exist here (a broadcast
  // would wait for them), so each is replaced by a fresh one.  A slot that
  // the forking thread itself was making keeps its maker: that thread goes
  // on making it in the child.
  static void in_child() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (OnceSlotBase* slot = slots; slot != nullptr; slot = slot->next_) {
      new (&slot->changed_) std::condition_variable;
      if (slot->making_ && slot->maker_ != self) {
        slot->making_ = false;
        slot->maker_ = std::thread::id();
      }
    }
    in_parent();
  }
};

OnceSlotBase::OnceSlotBase() noexcept { OnceSlotForks::link(this); }

void once_slot_reentered() {
  VORELKAN_FAIL("a process-wide object was requested again while this thread was making it");
}

}  // namespace vorelkan::py
