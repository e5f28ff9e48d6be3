// The small binding layer towards the interpreter: an owning reference with
// explicit steal and borrow, a scoped guard that releases the interpreter
// lock, the exception that unwinds while a Python error is pending, and a
// once-per-process slot that waiters block on with the lock released.  Only
// the binding layer includes this header, and with it Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "binding/exit_parking.hpp"

namespace vorelkan::py {

// Owning reference.  Construction never increments by accident: use steal()
// for a new reference and borrow() for a borrowed one.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);  // runs no Python code
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      decref(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { decref(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept {
    PyObject* out = object_;
    object_ = nullptr;
    return out;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Thrown to unwind to the entry point while the interpreter's error
// indicator holds the error the caller is to see.
struct ErrorAlreadySet {};

// For an interpreter call that reported failure: a SystemError when the
// callee set no error.
void ensure_error_set();

// The same, then unwinds.
[[noreturn]] void throw_pending();

// Result check for calls returning a new reference.
inline Ref checked(PyObject* result) {
  if (result == nullptr) throw_pending();
  return Ref::steal(result);
}

// str() of an object as UTF-8; false (with the error cleared) on failure.
bool str_of(PyObject* object, std::string& out);

// __qualname__ of a type; false (with the error cleared) when it is not a str.
bool qualname_of(PyObject* type, std::string& out);

// Takes the interpreter lock back, parked on the thread's exit.
void restore_thread(PyThreadState* state) noexcept;

// How many ReleasedGil guards are live on this thread: 0 on a thread of the
// interpreter's means that it holds the lock, since this module's code runs
// only in calls made with the lock held.
int& released_depth() noexcept;

// Releases the interpreter lock for the guard's lifetime; it is taken back on
// every way out, exceptions included.
class ReleasedGil {
 public:
  // Letting the lock go never ends the thread; taking it back may.
  ReleasedGil() noexcept : state_(PyEval_SaveThread()) { ++released_depth(); }
  ~ReleasedGil() {
    restore_thread(state_);
    --released_depth();
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

// Holds an object's per-object lock for the guard's lifetime, so that its
// fields (an array's shape, strides, dtype and base) are read as one state.
// With the interpreter lock that state cannot change under us and the guard
// does nothing; a free-threaded interpreter has no such lock, and there other
// threads may run Python code at the same time.
#if defined(Py_GIL_DISABLED)
class CriticalSection {
 public:
  // Waiting for another thread's section detaches this thread, which may be
  // ended on its way back.
  explicit CriticalSection(PyObject* object) { call(PyCriticalSection_Begin, &section_, object); }
  ~CriticalSection() { PyCriticalSection_End(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  PyCriticalSection section_;
};
#else
class CriticalSection {
 public:
  explicit CriticalSection(PyObject*) noexcept {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
#endif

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
