// Which calls read a row-major input in place of the intake copy, and for
// how long they may read it.  The intake copy exists so that a computation
// run with the interpreter lock released cannot see another thread change
// the array.  A process whose other threads need not run while a call is
// under way (a worker process that runs one job at a time on one thread)
// gains nothing from it, and pays a whole copy of the input in memory and
// two passes over it.  Such a process may say so once, process-wide: each
// call then reads the input in place wherever a computation that does so
// exists, and runs it with the lock held for the whole of its reading, as
// the copy would be made.  docs/development.md, "Memory", says who may.
#pragma once

#include <atomic>

#include "binding/python.hpp"

namespace vorelkan {

// Off unless the process asks: the lock is then held no longer than a copy
// of the input takes.
inline std::atomic<bool> g_read_in_place{false};

// Whether this call may read a row-major input in place for as long as the
// whole call takes, at any size, instead of only where that reading holds
// the lock no longer than a copy would: where no lock is held across it,
// each element is still read once into memory of the call's own; where the
// lock is held, nothing else can run meanwhile.  Read once at a call's
// start, so that a change of the flag by another thread cannot give one
// call half of each.
inline bool reads_through_whole_call() noexcept {
#if defined(Py_GIL_DISABLED)
  // No lock to hold through a copy: every call already reads its input
  // through the whole call, once per element, so the flag changes nothing.
  return true;
#else
  return g_read_in_place.load(std::memory_order_relaxed);
#endif
}

}  // namespace vorelkan
