#include "binding/once_slot.hpp"

#include <pthread.h>

#include <new>

#include "binding/error_helpers.hpp"
#include "core/failure.hpp"

namespace vorelkan::py {

void check_signals() {
  if (call(PyErr_CheckSignals) != 0) throw_pending();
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
