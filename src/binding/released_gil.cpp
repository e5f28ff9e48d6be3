/*
 * Holds each thread's guard count and retakes the interpreter lock.
 */
#include "binding/released_gil.hpp"

namespace vorelkan::py {

int& released_depth() noexcept {
  static thread_local int depth = 0;
  // By reference, so guards adjust it in place.
  return depth;
}

void restore_thread(PyThreadState* state) noexcept { call(PyEval_RestoreThread, state); }

}  // namespace vorelkan::py
