// The guard that releases the interpreter lock around work that touches no
// Python object, and takes it back parked on the thread's exit.
#pragma once

#include "binding/exit_parking.hpp"

namespace vorelkan::py {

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

}  // namespace vorelkan::py
