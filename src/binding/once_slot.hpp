// A once-per-process slot, made with the interpreter lock held, that other
// threads wait for with the lock released, and that stays usable in a
// forked child.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "binding/released_gil.hpp"

namespace vorelkan::py {

// How long a waiter for a slot being made sleeps between looks at signals.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

// Runs the signal handlers with the lock held; unwinds with their error
// (KeyboardInterrupt, say) when one raises.
void check_signals();

// The state of a OnceSlot that a fork must mend.  A child process has only
// the thread that forked: a slot that another thread was making stays
// "being made" for ever there, and a mutex or condition variable that other
// threads were using is left in their state.  Every slot is linked into one
// process-wide list when it is constructed, and handlers registered with
// pthread_atfork hold all their mutexes across the fork (so that no slot is
// copied half-updated) and, in the child, give each slot fresh ones and
// forget a maker that no longer exists, so that the child's first need makes
// the value itself.  Slots are namespace-scope objects of this library, which
// the interpreter never unloads.
class OnceSlotBase {
 public:
  OnceSlotBase(const OnceSlotBase&) = delete;
  OnceSlotBase& operator=(const OnceSlotBase&) = delete;

 protected:
  OnceSlotBase() noexcept;
  ~OnceSlotBase() = default;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Set once, under the mutex, after the value; read without it on the way
  // in, so that a made value costs no lock.
  std::atomic<bool> ready_{false};
  bool making_ = false;
  std::thread::id maker_;

 private:
  friend struct OnceSlotForks;
  OnceSlotBase* next_ = nullptr;
};

// A process-wide value made on first need, with the interpreter lock held.
// The maker may release the lock (an import does), so another thread can find
// the slot being made: it waits with the lock released, then looks again; when
// the maker fails, nothing is stored and the next caller tries afresh.
template <typename T>
class OnceSlot : private OnceSlotBase {
 public:
  OnceSlot() = default;

  template <typename Make>
  const T& get(Make&& make) {
    if (ready_.load(std::memory_order_acquire)) return value_;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ready_.load(std::memory_order_relaxed)) return value_;
      if (!making_) {
        making_ = true;
        maker_ = std::this_thread::get_id();
        lock.unlock();
        return make_now(std::forward<Make>(make));
      }
      const bool reentry = maker_ == std::this_thread::get_id();
      lock.unlock();
      if (reentry) reentered();
      // The wait goes in slices with the interpreter lock taken back between
      // them, so that a signal (Ctrl-C) reaches its handler and can end the
      // wait, however long the maker takes.
      bool done = false;
      while (!done) {
        {
          // The lock guard is declared after the released interpreter lock,
          // so it is dropped first: never wait for the interpreter lock while
          // holding the mutex the maker needs.
          ReleasedGil released;
          std::unique_lock<std::mutex> wait_lock(mutex_);
          // A system-clock deadline: a steady-clock wait needs
          // pthread_cond_clockwait (glibc 2.30), which the wheels' oldest
          // systems lack; a clock step only lengthens or shortens one slice.
          done = changed_.wait_until(wait_lock, std::chrono::system_clock::now() + kWaitSlice, [this] {
            return ready_.load(std::memory_order_relaxed) || !making_;
          });
        }
        if (!done) check_signals();
      }
    }
  }

 private:
  template <typename Make>
  const T& make_now(Make&& make) {
    try {
      T made = make();
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = std::move(made);
      ready_.store(true, std::memory_order_release);
      making_ = false;
      changed_.notify_all();
      return value_;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      making_ = false;
      changed_.notify_all();
      throw;
    }
  }
  [[noreturn]] static void reentered();

  T value_{};
};


[[noreturn]] void once_slot_reentered();
template <typename T>
void OnceSlot<T>::reentered() {
  once_slot_reentered();
}

}  // namespace vorelkan::py
